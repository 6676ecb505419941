/*
 * Builds punishment items from two evidence pairs, from JSON, from record bytes or from a record.
 * It writes them back as a record, as record bytes or as JSON. The JSON constructor reads the
 * fields shared by all block body items through the base's fromJson, then its own height, suspect
 * key and evidence list. Reading records goes through fromProto; writing goes through fillProto,
 * which toProto and toProtoString wrap. verifyEvidenceSeal checks each evidence signature with a
 * key object the caller supplies.
 */
#include "chain/punish.h"

#include "chain/json_form.h"
#include "chain/record_field.h"
#include "crypto/key_face.h"

namespace dev::core {

Punish::Punish(utils::bytes<32> const& hashA, utils::bytes<64> const& signatureA,
               utils::bytes<32> const& hashB, utils::bytes<64> const& signatureB)
    : evidence{{hashA, signatureA}, {hashB, signatureB}} {}

Punish::Punish(Json::Value const& json) : BlockbodyMeta(0) {
    fromJson(json);
    height = jsonUnsigned(jsonMember(json, "height"));
    suspectPublicKey = utils::bytes<64>(jsonText(jsonMember(json, "suspectPublicKey")));
    Json::Value const list = jsonMember(json, "evidence");
    // A missing or non-array "evidence" leaves the list empty; this also covers the null that
    // toJson writes for an empty list, so that case round-trips.
    if (!list.isArray()) return;
    for (Json::Value const& pair : list) {
        // A pair that is not a two-element array reads its missing parts as zero.
        Json::Value const first = pair.isArray() && pair.size() > 0 ? pair[0] : Json::Value();
        Json::Value const second = pair.isArray() && pair.size() > 1 ? pair[1] : Json::Value();
        evidence.emplace_back(utils::bytes<32>(jsonText(first)),
                              utils::bytes<64>(jsonText(second)));
    }
}

Punish::Punish(std::string const& record) {
    PunishProto parsed;
    // Clearing after a failed parse makes bad bytes read as an all-zero item instead of a partly
    // filled one.
    if (!parsed.ParseFromString(record)) parsed.Clear();
    fromProto(parsed);
}

Punish::Punish(PunishProto const& record) {
    fromProto(record);
}

std::unique_ptr<PunishProto> Punish::toProto(bool const& full) const {
    auto record = std::make_unique<PunishProto>();
    fillProto(*record, full);
    return record;
}

void Punish::fillProto(PunishProto& record, bool full) const {
    record.set_timestamp(timestamp);
    record.set_publickey(toRecordField(publicKey));
    // Hash and signature are written only in the full form; the other fields appear in both forms.
    if (full) {
        record.set_hash(toRecordField(hash));
        record.set_signature(toRecordField(signature));
    }
    record.set_height(height);
    record.set_suspectpublickey(toRecordField(suspectPublicKey));
    // Pairs are appended in list order, so the serialized bytes depend on that order.
    for (Evidence const& pair : evidence) {
        PunishProto_EvidenceProto* entry = record.add_evidence();
        entry->set_key(toRecordField(pair.first));
        entry->set_value(toRecordField(pair.second));
    }
}

std::string Punish::toProtoString(bool const& full) const {
    // Builds a new record on each call and serializes it.
    return toProto(full)->SerializeAsString();
}

void Punish::fromProto(PunishProto const& record) {
    timestamp = record.timestamp();
    publicKey = fromRecordField<64>(record.publickey());
    hash = fromRecordField<32>(record.hash());
    signature = fromRecordField<64>(record.signature());
    height = record.height();
    suspectPublicKey = fromRecordField<64>(record.suspectpublickey());
    // Clearing first drops any pairs left from an earlier read; reserving evidence_size avoids
    // regrowth while the pairs are added.
    evidence.clear();
    evidence.reserve(record.evidence_size());
    for (PunishProto_EvidenceProto const& entry : record.evidence()) {
        // The key becomes the 32-byte hash and the value the 64-byte signature; a shorter field is
        // padded with zeros.
        evidence.emplace_back(fromRecordField<32>(entry.key()), fromRecordField<64>(entry.value()));
    }
}

Json::Value Punish::toJson() const {
    Json::Value json(Json::objectValue);
    commonJson(json);
    json["height"] = Json::UInt64(height);
    json["suspectPublicKey"] = suspectPublicKey.toString(true);
    // The first append turns the null value into an array, so with no evidence the member is
    // written as null, not [].
    Json::Value list;  // null when there is no pair
    for (Evidence const& pair : evidence) {
        Json::Value entry(Json::arrayValue);
        entry.append(pair.first.toString(true));
        entry.append(pair.second.toString(true));
        list.append(entry);
    }
    json["evidence"] = list;
    return json;
}

Punish& Punish::setHeight(uint64_t value) {
    height = value;
    // Returning *this allows chaining, as in p.setHeight(5).setSuspectPublicKey(k).
    return *this;
}

Punish& Punish::setSuspectPublicKey(utils::bytes<64> const& key) {
    suspectPublicKey = key;
    return *this;
}

bool Punish::verifyEvidenceSeal(crypto::KeyFace* key) const {
    for (Evidence const& pair : evidence) {
        // Arguments go as signature, hash, suspect key, and the loop stops at the first pair that
        // fails.
        if (!key->verifyExternal(pair.second, pair.first, suspectPublicKey)) return false;
    }
    return true;
}

}  // namespace dev::core
