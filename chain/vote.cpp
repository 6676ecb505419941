/*
 * Builds votes either fresh, with two random 256-bit hex values and a seal, or from JSON, record
 * bytes or a record, and writes them back. On every path in, number and proof are kept as hex text
 * with the "0x" prefix removed. compareLess orders votes by their number text.
 */
#include "chain/vote.h"

#include "chain/json_form.h"
#include "chain/record_field.h"
#include "utils/hex.h"
#include "utils/rando.h"

namespace dev::core {

Vote::Vote(crypto::KeyFace* key, std::string const& /*text*/) {
    // Number and proof are set before seal(key), so they are in place when it runs.
    number = utils::removeHexPrefix(utils::rando.generateRandom256BitHexString());
    proof = utils::removeHexPrefix(utils::rando.generateRandom256BitHexString());
    seal(key);
}

Vote::Vote(Json::Value const& json) : BlockbodyMeta(0) {
    fromJson(json);
    // A doubled "0x" goes as well.
    number = utils::removeHexPrefix(utils::removeHexPrefix(jsonText(jsonMember(json, "number"))));
    proof = utils::removeHexPrefix(utils::removeHexPrefix(jsonText(jsonMember(json, "proof"))));
}

Vote::Vote(std::string const& record) {
    VoteProto parsed;
    // Clearing after a failed parse makes bad bytes read as an empty vote.
    if (!parsed.ParseFromString(record)) parsed.Clear();
    fromProto(parsed);
}

Vote::Vote(VoteProto const& record) {
    fromProto(record);
}

std::unique_ptr<VoteProto> Vote::toProto(bool const& full) const {
    auto record = std::make_unique<VoteProto>();
    fillProto(*record, full);
    return record;
}

void Vote::fillProto(VoteProto& record, bool full) const {
    record.set_timestamp(timestamp);
    record.set_publickey(toRecordField(publicKey));
    if (full) {
        record.set_hash(toRecordField(hash));
        record.set_signature(toRecordField(signature));
    }
    // Number and proof are written as text in both the full and the partial form.
    record.set_number(number);
    record.set_proof(proof);
}

std::string Vote::toProtoString(bool const& full) const {
    return toProto(full)->SerializeAsString();
}

void Vote::fromProto(VoteProto const& record) {
    timestamp = record.timestamp();
    publicKey = fromRecordField<64>(record.publickey());
    hash = fromRecordField<32>(record.hash());
    signature = fromRecordField<64>(record.signature());
    // Records lose one prefix here, while JSON input loses up to two.
    number = utils::removeHexPrefix(record.number());
    proof = utils::removeHexPrefix(record.proof());
}

Json::Value Vote::toJson() const {
    Json::Value json(Json::objectValue);
    commonJson(json);
    // Written without a prefix, since every path in removes it.
    json["number"] = number;
    json["proof"] = proof;
    return json;
}

bool Vote::compareLess(std::shared_ptr<Vote> a, std::shared_ptr<Vote> b) {
    // std::string compares as unsigned bytes, a prefix first.
    return a->number < b->number;
}

}  // namespace dev::core
