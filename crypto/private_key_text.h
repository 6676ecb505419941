#pragma once

#include <string>

#include "utils/bytes.h"

namespace dev::crypto {

// The private key held by the text of a key file: exactly 64 hex digits of
// either case, maybe after "0x" and before one line end ("\n" or "\r\n").
// False for anything else, key unchanged: a shorter or longer text would
// otherwise be padded or cut into a key that nobody chose.
bool privateKeyFromText(const std::string& text, utils::bytes<32>& key);

}  // namespace dev::crypto
