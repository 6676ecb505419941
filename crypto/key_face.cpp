/*
 * Implements the non-virtual parts of KeyFace: writing each key as hex text to a file, saving both
 * into one directory, and hashing a string through the virtual byte-range hash.
 */
#include "crypto/key_face.h"

#include <openssl/crypto.h>

#include "utils/utils.h"

namespace dev::crypto {

namespace {
constexpr mode_t c_privateKeyMode = 0600;
}  // namespace

bool KeyFace::privateKeyToFile(const boost::filesystem::path& file) const {
    std::string text = m_privateKey.toString(false);
    const bool written = utils::writeFile(file, text, c_privateKeyMode);
    // The hex copy of the private key is wiped whether or not the write succeeded, so the secret
    // text does not outlive this call.
    OPENSSL_cleanse(text.data(), text.size());
    return written;
}

bool KeyFace::publicKeyToFile(const boost::filesystem::path& file) const {
    return utils::writeFile(file, m_publicKey.toString(false));
}

utils::bytes<32> KeyFace::hash(const std::string& data) const {
    return hash(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

bool KeyFace::saveToFile(const boost::filesystem::path& directory) const {
    return privateKeyToFile(directory / "private_key.pem") &&
           publicKeyToFile(directory / "public_key.pem");
}

}  // namespace dev::crypto
