/*
 * Parses key-file text into a 32-byte key by trimming one line end and an optional 0x, then
 * insisting on exactly 64 hex digits before converting.
 */
#include "crypto/private_key_text.h"

#include <openssl/crypto.h>

#include <cctype>

namespace dev::crypto {

namespace {
constexpr std::size_t c_digits = 64;
}  // namespace

bool privateKeyFromText(const std::string& text, utils::bytes<32>& key) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    if (end - begin >= 1 && text[end - 1] == '\n') --end;
    // A '\r' is dropped only after a '\n' was (end < size), so a text ending in "\r" alone keeps
    // it and is refused; 66 characters ending in "\r\n" become 64.
    if (end - begin >= 1 && text[end - 1] == '\r' && end < text.size()) --end;
    if (end - begin >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) begin = 2;
    if (end - begin != c_digits) return false;
    for (std::size_t i = begin; i < end; ++i) {
        if (std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
    }
    std::string digits = text.substr(begin, c_digits);
    key = utils::bytes<32>(digits);
    OPENSSL_cleanse(digits.data(), digits.size());
    return true;
}

}  // namespace dev::crypto
