#include "crypto/keystore.h"

#include <glog/logging.h>
#include <openssl/crypto.h>

#include <boost/filesystem/operations.hpp>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "utils/utils.h"

namespace dev::crypto {

namespace fs = boost::filesystem;

namespace {

[[noreturn]] void refuse(const fs::path& file, const std::string& why) {
    std::ostringstream text;
    text << "Key file " << file << " " << why;
    LOG(ERROR) << text.str();
    throw std::runtime_error(text.str());
}

// A key file holds hex digits, maybe after "0x" and before a line end.
// Anything else would still parse into some key, but one that an attacker
// can guess from the file's text.
bool holdsHexDigits(const std::string& text) {
    std::string digits = text;
    while (!digits.empty() && std::isspace(static_cast<unsigned char>(digits.back()))) {
        digits.pop_back();
    }
    if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.erase(0, 2);
    }
    const bool hex =
        !digits.empty() && digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    OPENSSL_cleanse(digits.data(), digits.size());
    return hex;
}

}  // namespace

Keystore::Keystore(KeyFace* key, const fs::path& directory) : m_key(key), m_directory(directory) {
    if (m_key == nullptr) throw std::invalid_argument("Keystore needs a key holder");
    if (!m_directory.empty()) loadKey();
}

void Keystore::loadKey() const {
    if (m_directory.empty()) return;
    const fs::path file = m_directory / "private_key.pem";
    // Throws filesystem_error for anything but the file's absence.
    if (!fs::exists(file)) {
        if (!m_key->randomInit()) refuse(file, "is missing and no new key could be generated");
        // A missing directory is not created: the key then lives in memory
        // only, and writeFile has said why.
        m_key->saveToFile(m_directory);
        return;
    }
    std::string text = utils::readFile(file);
    if (text.empty()) refuse(file, "is empty or unreadable");
    if (!holdsHexDigits(text)) {
        OPENSSL_cleanse(text.data(), text.size());
        refuse(file, "does not hold a key in hex digits");
    }
    utils::bytes<32> privateKey(text);
    OPENSSL_cleanse(text.data(), text.size());
    const int result = m_key->setPrivateKey(privateKey);
    OPENSSL_cleanse(privateKey.data(), privateKey.size());
    if (result != 1)
        refuse(file, "holds a key that is zero or not below the group order minus one");
}

}  // namespace dev::crypto
