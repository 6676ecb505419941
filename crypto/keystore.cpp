/*
 * Turns a key-store directory into a usable key. loadKey either reads private_key.pem, parses it
 * with privateKeyFromText and hands it to setPrivateKey, or generates and saves a fresh pair when
 * the file is absent. The constructor rejects a null key holder and runs loadKey only for a
 * non-empty directory. Every unusable case ends in refuse, which logs and throws, so a node never
 * starts on a half-loaded key.
 */
#include "crypto/keystore.h"

#include <glog/logging.h>
#include <openssl/crypto.h>

#include <boost/filesystem/operations.hpp>
#include <sstream>
#include <stdexcept>

#include "crypto/private_key_text.h"
#include "utils/utils.h"

namespace dev::crypto {

namespace fs = boost::filesystem;

namespace {

// One message is built for both the log and the exception, so the two always say the same thing.
[[noreturn]] void refuse(const fs::path& file, const std::string& why) {
    std::ostringstream text;
    text << "Key file " << file << " " << why;
    LOG(ERROR) << text.str();
    throw std::runtime_error(text.str());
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
    utils::bytes<32> privateKey;
    const bool parsed = privateKeyFromText(text, privateKey);
    OPENSSL_cleanse(text.data(), text.size());
    if (!parsed) refuse(file, "does not hold a key of 64 hex digits");
    const int result = m_key->setPrivateKey(privateKey);
    // The parsed key is wiped from this local copy whatever setPrivateKey returned, before a
    // refusal can throw.
    OPENSSL_cleanse(privateKey.data(), privateKey.size());
    if (result != 1)
        refuse(file, "holds a key that is zero or not below the group order minus one");
}

}  // namespace dev::crypto
