/*
 * Provides the sealing and checking shared by signed block items. Each subclass supplies its
 * record through toProtoString and its JSON through toJson. This code hashes the hashing form,
 * signs the stored hash and compares both back. seal fills publicKey, hash and signature in that
 * order, and the verify methods recompute and compare without changing anything. fromJson and
 * commonJson read and write the four shared members as hex text.
 */
#include "chain/blockbody_meta.h"

#include "chain/json_form.h"
#include "crypto/key_face.h"
#include "utils/hex.h"
#include "utils/timestamp.h"

namespace dev::core {

BlockbodyMeta::BlockbodyMeta() : BlockbodyMeta(utils::nowSecondTimestamp()) {}

BlockbodyMeta::BlockbodyMeta(uint64_t startTimestamp) : timestamp(startTimestamp) {}

// Two unsealed items both have a zero hash and so compare equal.
bool BlockbodyMeta::operator==(BlockbodyMeta const& other) const {
    return hash == other.hash;
}

bool BlockbodyMeta::operator<(BlockbodyMeta const& other) const {
    // Orders by public key, then by time stamp. Two items from one signer with the same time stamp
    // are equivalent here even when their hashes differ, so operator== and operator< can disagree.
    if (publicKey == other.publicKey) return timestamp < other.timestamp;
    return utils::BytesLess()(publicKey, other.publicKey);
}

std::string BlockbodyMeta::toJsonString() const {
    return compactJson(toJson()) + "\n";
}

std::string BlockbodyMeta::getTimestampHex() const {
    return utils::uint64ToHex(timestamp, false);
}

utils::bytes<32> BlockbodyMeta::calculateHash(crypto::KeyFace* key) const {
    return key->hash(toProtoString(false));
}

utils::bytes<64> BlockbodyMeta::calculateSignature(crypto::KeyFace* key) const {
    return key->sign(hash);
}

bool BlockbodyMeta::seal(crypto::KeyFace* key) {
    // The public key is set before hashing, so the hash is computed from the object as it will be
    // stored; the signature then signs that new hash.
    publicKey = key->getPublicKey();
    hash = calculateHash(key);
    signature = calculateSignature(key);
    return signature != utils::bytes<64>();
}

bool BlockbodyMeta::verifyHash(crypto::KeyFace* key) const {
    return calculateHash(key) == hash;
}

bool BlockbodyMeta::verifySignature(crypto::KeyFace* key) const {
    return key->verifyExternal(signature, hash, publicKey);
}

bool BlockbodyMeta::verifySeal(crypto::KeyFace* key) const {
    return verifyHash(key) && verifySignature(key);
}

void BlockbodyMeta::fromJson(Json::Value const& json) {
    timestamp = utils::secondTimestampHexStrToUint64(jsonText(jsonMember(json, "timestamp")));
    publicKey = utils::bytes<64>(jsonText(jsonMember(json, "publicKey")));
    hash = utils::bytes<32>(jsonText(jsonMember(json, "hash")));
    signature = utils::bytes<64>(jsonText(jsonMember(json, "signature")));
}

void BlockbodyMeta::commonJson(Json::Value& json) const {
    // Hex without leading zeros: a time stamp of 255 is written as "ff", and fromJson reads it
    // back through secondTimestampHexStrToUint64.
    json["timestamp"] = getTimestampHex();
    json["publicKey"] = publicKey.toString(true);
    json["hash"] = hash.toString(true);
    json["signature"] = signature.toString(true);
}

}  // namespace dev::core
