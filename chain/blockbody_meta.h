#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

#include "utils/bytes.h"

namespace dev::crypto {
class KeyFace;
}

namespace dev::core {

// What every signed item of a block shares: a time stamp, the signer's
// public key, the SM3 hash of the item's hashing form and the SM2 signature
// of that hash. Sealing and checking live here once, on top of the record
// each subclass writes.
//
// An item is changed only by the thread that builds and seals it; once it
// is shared (through a shared pointer) every thread only reads it, so the
// const methods may run on many threads at once. No locks.
//
// The key passed to the methods supplies SM3 hashing, signing and SM2
// verification only: any node key verifies any item.
class BlockbodyMeta {
public:
    // Time stamp now, all byte values zero.
    BlockbodyMeta();
    virtual ~BlockbodyMeta() = default;

    // Same hash, nothing else compared.
    virtual bool operator==(BlockbodyMeta const& other) const;
    // Same signer: by time stamp; otherwise by public key bytes.
    virtual bool operator<(BlockbodyMeta const& other) const;

    virtual Json::Value toJson() const = 0;
    // Compact one-line JSON of toJson(), followed by one newline.
    virtual std::string toJsonString() const;
    // The serialised record: full form, or the hashing form without the
    // item's own hash and signature.
    virtual std::string toProtoString(bool const& full) const = 0;

    // The time stamp in lowercase hex without "0x" or leading zeros.
    std::string getTimestampHex() const;

    // SM3 of the hashing form, rebuilt from the object's fields.
    utils::bytes<32> calculateHash(crypto::KeyFace* key) const;
    // The key's signature of the stored hash.
    utils::bytes<64> calculateSignature(crypto::KeyFace* key) const;
    // Takes the key's public key, then sets hash and signature. The time
    // stamp is not refreshed. False when the key could not sign (the
    // signature came back as zeros): the item must not be used.
    bool seal(crypto::KeyFace* key);

    // The recomputed hash equals the stored one.
    bool verifyHash(crypto::KeyFace* key) const;
    // The stored signature verifies over the stored hash against the item's
    // own public key.
    bool verifySignature(crypto::KeyFace* key) const;
    // verifyHash, then verifySignature; false at the first failure.
    bool verifySeal(crypto::KeyFace* key) const;

    uint64_t timestamp;
    utils::bytes<64> publicKey;
    utils::bytes<32> hash;
    utils::bytes<64> signature;

protected:
    // For the JSON constructors, which start from a time stamp of 0.
    explicit BlockbodyMeta(uint64_t startTimestamp);
    // Reads "timestamp", "publicKey", "hash" and "signature" of a JSON form.
    // A non-hex "timestamp" throws std::invalid_argument (std::out_of_range
    // beyond 64 bits); every other missing or mistyped member reads as zero.
    void fromJson(Json::Value const& json);
    // Writes the four common members into a JSON object.
    void commonJson(Json::Value& json) const;
};

}  // namespace dev::core
