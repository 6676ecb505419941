#pragma once

#include <cstdint>
#include <string>

// Time stamps travel as hex text; nowSecondTimestamp lives beside these.
#include "utils/timestamp.h"

namespace dev::utils {

// Lower-cases the text, then removes one leading "0x" (so "0X" goes too).
std::string removeHexPrefix(const std::string& text);

// Copy in which A to Z become a to z; every other byte is unchanged.
std::string toLowerCase(const std::string& text);

// The value in lowercase hex without leading zeros ("0" for zero), with "0x"
// in front when prefix is set.
std::string uint64ToHex(uint64_t value, bool prefix);

// Reads hex text as strtoull does in base 16: leading blanks skipped, "0x"
// accepted, stops at the first non-digit; a sign is not accepted. 0 when
// nothing reads; the largest value when the number does not fit.
uint64_t hexToUint64(const std::string& text);

// Reads text that is nothing but 1 to 16 hex digits (either case, no prefix,
// no blanks) into value; false, with value unchanged, for anything else. For
// stored numbers, where a damaged value must not read as another number.
bool readHexUint64(const std::string& text, uint64_t& value);

// removeHexPrefix, then 0 for an empty result, otherwise std::stoull in base
// 16. Throws std::invalid_argument when no digit reads and std::out_of_range
// when the number does not fit.
uint64_t secondTimestampHexStrToUint64(const std::string& text);

// 0 to 15 give '0' to '9' and 'a' to 'f'; anything else gives '\0'.
char toHexDigit(unsigned int value);

// '0' to '9' and 'a' to 'f' give their value; anything else gives 0.
unsigned int fromHexChar(unsigned char c);

}  // namespace dev::utils
