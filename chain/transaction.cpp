/*
 * Builds a transaction from defaults, from JSON, from record bytes or from a record, and writes it
 * back as a record, as bytes or as JSON. The shared fields (time stamp, public key, hash,
 * signature) go through the base's JSON helpers and through fillProto and fromProto for records;
 * data is the only field of its own.
 */
#include "chain/transaction.h"

#include "chain/json_form.h"
#include "chain/record_field.h"

namespace dev::core {

Transaction::Transaction() = default;

Transaction::Transaction(Json::Value const& json) : BlockbodyMeta(0) {
    fromJson(json);
    // Data is read after the common fields; a missing member gives empty text to the bytes
    // constructor.
    data = utils::bytes<64>(jsonText(jsonMember(json, "data")));
}

Transaction::Transaction(std::string const& record) {
    TransactionProto parsed;
    // Clearing after a failed parse makes bad bytes read as an all-zero item.
    if (!parsed.ParseFromString(record)) parsed.Clear();
    fromProto(parsed);
}

Transaction::Transaction(TransactionProto const& record) {
    fromProto(record);
}

std::unique_ptr<TransactionProto> Transaction::toProto(bool const& full) const {
    auto record = std::make_unique<TransactionProto>();
    fillProto(*record, full);
    return record;
}

void Transaction::fillProto(TransactionProto& record, bool full) const {
    record.set_timestamp(timestamp);
    record.set_publickey(toRecordField(publicKey));
    if (full) {
        record.set_hash(toRecordField(hash));
        record.set_signature(toRecordField(signature));
    }
    // Data is written at its full 64 bytes in both the full and the partial form.
    record.set_data(toRecordField(data));
}

std::string Transaction::toProtoString(bool const& full) const {
    return toProto(full)->SerializeAsString();
}

void Transaction::fromProto(TransactionProto const& record) {
    timestamp = record.timestamp();
    publicKey = fromRecordField<64>(record.publickey());
    hash = fromRecordField<32>(record.hash());
    signature = fromRecordField<64>(record.signature());
    data = fromRecordField<64>(record.data());
}

Json::Value Transaction::toJson() const {
    Json::Value json(Json::objectValue);
    commonJson(json);
    // Uses toString(false), where headers and punishments write their byte fields with
    // toString(true).
    json["data"] = data.toString(false);
    return json;
}

}  // namespace dev::core
