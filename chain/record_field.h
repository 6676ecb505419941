#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "utils/bytes.h"

namespace dev::core {

// How fixed-size values travel in the bytes fields of the chain records:
// written with their full width, read back from the first bytes of the field.
// A shorter field fills what it has and leaves the rest zero; a longer one
// keeps its first N bytes. Nothing is read past the end of the field.

template <std::size_t N>
utils::bytes<N> fromRecordField(std::string const& field) {
    utils::bytes<N> value;
    std::copy_n(field.data(), std::min(field.size(), N), reinterpret_cast<char*>(value.data()));
    return value;
}

template <std::size_t N>
std::string toRecordField(utils::bytes<N> const& value) {
    return std::string(reinterpret_cast<char const*>(value.data()), N);
}

}  // namespace dev::core
