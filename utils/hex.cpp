/*
 * Converts between hex text and numbers or single digits: the readers range from the lenient
 * strtoull reading to the strict one for stored numbers, and the writer builds text one nibble at
 * a time through toHexDigit.
 */
#include "utils/hex.h"

#include <cctype>
#include <cstdlib>

namespace dev::utils {

std::string toLowerCase(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        // Only ASCII letters change, so the result never depends on the locale, unlike
        // std::tolower.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string removeHexPrefix(const std::string& text) {
    std::string out = toLowerCase(text);
    if (out.size() >= 2 && out[0] == '0' && out[1] == 'x') out.erase(0, 2);
    return out;
}

std::string uint64ToHex(uint64_t value, bool prefix) {
    std::string digits;
    // The do-while writes one digit even for zero; 0x1f0 inserts '0', then 'f', then '1', each at
    // the front.
    do {
        digits.insert(digits.begin(), toHexDigit(static_cast<unsigned int>(value & 0x0f)));
        value >>= 4;
    } while (value != 0);
    return prefix ? "0x" + digits : digits;
}

uint64_t hexToUint64(const std::string& text) {
    // Blanks are skipped first so the sign check sees the character strtoull would start on.
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    // strtoull would take a sign and negate the number ("-1" becoming the
    // largest value); a hex count has no sign, so nothing reads.
    if (start < text.size() && (text[start] == '-' || text[start] == '+')) return 0;
    return std::strtoull(text.c_str() + start, nullptr, 16);
}

bool readHexUint64(const std::string& text, uint64_t& value) {
    // Sixteen digits fill 64 bits, so the shifts below never drop a high digit.
    if (text.empty() || text.size() > 16) return false;
    uint64_t read = 0;
    for (const char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        // isxdigit accepts upper case but fromHexChar knows only lower case; "1A" reads 0x1, then
        // 0x1a = 26.
        read = read << 4 | fromHexChar(static_cast<unsigned char>(std::tolower(c)));
    }
    value = read;
    return true;
}

uint64_t secondTimestampHexStrToUint64(const std::string& text) {
    const std::string digits = removeHexPrefix(text);
    // stoull throws on empty text, so "" and "0x" read as 0 instead.
    if (digits.empty()) return 0;
    return std::stoull(digits, nullptr, 16);
}

char toHexDigit(unsigned int value) {
    if (value < 10) return static_cast<char>('0' + value);
    if (value < 16) return static_cast<char>('a' + value - 10);
    return '\0';
}

unsigned int fromHexChar(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

}  // namespace dev::utils
