#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utils/hex.h"

namespace dev::utils {

// A fixed-size byte string of N bytes: hashes and private keys (N = 32),
// public keys, node ids, signatures and transaction data (N = 64). Exactly N
// raw bytes, zero by default, copyable as a plain value. Byte 0 is the
// leftmost pair of digits in hex text, so the text reads as a big-endian
// number. There is no ordering operator; see BytesLess for ordered keys.
template <std::size_t N>
class bytes {
public:
    bytes() : m_data{} {}

    // Parses hex text: lower-cased, one "0x" removed, left-padded with '0' to
    // 2N digits, extra digits beyond 2N ignored. Each pair is read as strtol
    // reads it, so a bad pair yields its valid leading part. Never fails.
    explicit bytes(const std::string& text) : m_data{} {
        std::string digits = removeHexPrefix(text);
        if (digits.size() < 2 * N) digits.insert(0, 2 * N - digits.size(), '0');
        for (std::size_t j = 0; j < N; ++j) {
            const char pair[3] = {digits[2 * j], digits[2 * j + 1], '\0'};
            m_data[j] = static_cast<uint8_t>(std::strtol(pair, nullptr, 16) & 0xff);
        }
    }

    // "0x" when prefix is set, then 2N lowercase digits, byte 0 first.
    std::string toString(bool prefix) const {
        std::string out;
        out.reserve(2 * N + 2);
        if (prefix) out += "0x";
        for (uint8_t b : m_data) {
            out += toHexDigit(b >> 4);
            out += toHexDigit(b & 0x0f);
        }
        return out;
    }

    bool operator==(const bytes& other) const { return m_data == other.m_data; }
    bool operator!=(const bytes& other) const { return m_data != other.m_data; }

    uint8_t* data() { return m_data.data(); }
    const uint8_t* data() const { return m_data.data(); }
    static constexpr std::size_t size() { return N; }

private:
    std::array<uint8_t, N> m_data;
};

// Hash functor for bytes<32> keys of unordered containers: the string hash of
// the 64-digit hex text.
struct h256_hash {
    std::size_t operator()(const bytes<32>& key) const {
        return std::hash<std::string>()(key.toString(false));
    }
};

// Orders byte strings by value, byte by byte as unsigned numbers.
struct BytesLess {
    template <std::size_t N>
    bool operator()(const bytes<N>& a, const bytes<N>& b) const {
        for (std::size_t i = 0; i < N; ++i) {
            if (a.data()[i] != b.data()[i]) return a.data()[i] < b.data()[i];
        }
        return false;
    }
};

}  // namespace dev::utils
