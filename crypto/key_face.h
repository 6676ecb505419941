#pragma once

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/bytes.h"

namespace dev::crypto {

// The node's key pair and the SM2/SM3 operations everything else uses:
// SM3 hashing of byte strings, SM2 signing of 32-byte digests into 64-byte
// r-then-s signatures (signer ID "1234567812345678"), and verification
// against this key or any other public key.
//
// Threads: a key is written (randomInit, setPrivateKey, setPublicKey,
// fileToPrivateKey) only while the node is built, by one thread. Afterwards
// the const methods (sign, verify, verifyExternal, hash, getters, file
// writers) may be called from any number of threads at once.
class KeyFace {
public:
    virtual ~KeyFace() = default;

    // Generates a fresh key pair. On failure nothing changes and the result
    // is false.
    virtual bool randomInit() = 0;

    // Sets the private key and derives the public key from it. Returns 1 on
    // success, -1 when the key is refused (zero, or not below the group
    // order minus one); a refused key leaves the key pair as it was.
    virtual int setPrivateKey(const utils::bytes<32>& privateKey) = 0;

    // Sets the public point x (bytes 0-31) then y (bytes 32-63), keeping it
    // whatever it is. Returns 1 when the point is on the curve, 0 otherwise.
    // The private key is untouched.
    virtual int setPublicKey(const utils::bytes<64>& publicKey) = 0;

    const utils::bytes<32>& getPrivateKey() const { return m_privateKey; }
    const utils::bytes<64>& getPublicKey() const { return m_publicKey; }

    // Writes the private key as 64 lowercase hex digits, no "0x", no line
    // end, readable and writable by the owner only. Returns false on failure.
    bool privateKeyToFile(const boost::filesystem::path& file) const;
    // Writes the public key as 128 lowercase hex digits, no "0x", no line end.
    bool publicKeyToFile(const boost::filesystem::path& file) const;

    // SM2 signature of the digest with this key, r then s, each 32 bytes
    // big-endian; 64 zero bytes when signing fails.
    virtual utils::bytes<64> sign(const utils::bytes<32>& digest) const = 0;
    // True when the signature verifies over the digest with this key.
    virtual bool verify(const utils::bytes<64>& signature,
                        const utils::bytes<32>& digest) const = 0;
    // True when the signature verifies over the digest with the given public
    // key. Never throws; a key off the curve simply fails.
    virtual bool verifyExternal(const utils::bytes<64>& signature, const utils::bytes<32>& digest,
                                const utils::bytes<64>& publicKey) const = 0;

    // SM3 digest of the string's bytes.
    utils::bytes<32> hash(const std::string& data) const;
    // SM3 digest of the byte range.
    virtual utils::bytes<32> hash(const uint8_t* data, std::size_t size) const = 0;

    // Writes "private_key.pem" and then, only when that worked,
    // "public_key.pem" into the directory. True when both were written.
    bool saveToFile(const boost::filesystem::path& directory) const;

    // Reads a private key file (exactly 64 hex digits; a "0x" prefix,
    // upper-case digits and one trailing line end are accepted) and sets it
    // as setPrivateKey does. A missing file, or one holding anything else,
    // changes nothing.
    virtual void fileToPrivateKey(const boost::filesystem::path& file) = 0;

protected:
    utils::bytes<32> m_privateKey;
    utils::bytes<64> m_publicKey;
};

}  // namespace dev::crypto
