#pragma once

#include <boost/filesystem/path.hpp>

#include "crypto/key_face.h"

namespace dev::crypto {

// Loads the node key from a key-store directory, or creates one there.
// The key store uses the key but does not own it: the caller keeps it alive
// at least as long as the key store. Built and used by one thread.
class Keystore {
public:
    // With a non-empty directory, loads the key (see loadKey); an empty
    // directory leaves the key exactly as supplied. Throws
    // std::runtime_error when the key file exists but cannot be used, or a
    // new key cannot be generated, so that a node never runs on a key that
    // silently failed. A filesystem error other than the file's absence
    // propagates as boost::filesystem::filesystem_error. A null key throws
    // std::invalid_argument.
    Keystore(KeyFace* key, const boost::filesystem::path& directory);

    // Empty directory: nothing. Existing "private_key.pem": reads the
    // private key from it and derives the public key. No such file:
    // generates a key pair and writes "private_key.pem" and
    // "public_key.pem"; a missing directory is not created, the key then
    // lives in memory only.
    void loadKey() const;

    const boost::filesystem::path& directory() const { return m_directory; }

private:
    KeyFace* m_key;
    boost::filesystem::path m_directory;
};

}  // namespace dev::crypto
