/*
 * Builds block headers in four ways and writes them back as a record or as JSON. A header can come
 * from height, index and proposer key with the current time, from a protobuf record, from
 * serialized record bytes, or from the JSON form. The bytes and record constructors both end in
 * fromProto, and toProto wraps fillProto so a caller can also fill a record it already owns. Extra
 * data is a shared immutable string, and a header that has no text points at one static empty
 * string, so the pointer is never null.
 */
#include "chain/blockheader.h"

#include "chain/json_form.h"
#include "chain/record_field.h"
#include "utils/timestamp.h"

namespace dev::core {

namespace {

// Made once on first call and returned by reference; because the text is const, sharing it among
// all headers cannot carry a change from one header to another.
std::shared_ptr<std::string const> const& emptyText() {
    static auto const empty = std::make_shared<std::string const>();
    return empty;
}

}  // namespace

Blockheader::Blockheader(uint64_t height, uint64_t index, utils::bytes<64> const& proposerPubKey)
    : m_height(height),
      m_index(index),
      m_proposerPubKey(proposerPubKey),
      m_extraData(emptyText()),
      m_timestamp(utils::nowSecondTimestamp()) {}

// The pointer is set to the shared empty text first, so it is valid before fromProto replaces it
// with the record's text.
Blockheader::Blockheader(BlockheaderProto const& record) : m_extraData(emptyText()) {
    fromProto(record);
}

Blockheader::Blockheader(std::string const& record) : m_extraData(emptyText()) {
    BlockheaderProto parsed;
    // A failed parse can leave the message partly filled; clearing it makes such bytes read as an
    // all-zero header instead of half a record.
    if (!parsed.ParseFromString(record)) parsed.Clear();
    fromProto(parsed);
}

// Each member goes through jsonMember and then jsonText or jsonUnsigned, so nothing throws: for
// example, "height": "5" (a string) reads as 0.
Blockheader::Blockheader(Json::Value const& json)
    : m_height(jsonUnsigned(jsonMember(json, "height"))),
      m_index(jsonUnsigned(jsonMember(json, "index"))),
      m_proposerPubKey(jsonText(jsonMember(json, "proposerPubKey"))),
      m_parentHash(jsonText(jsonMember(json, "parentHash"))),
      m_hash(jsonText(jsonMember(json, "hash"))),
      m_signature(jsonText(jsonMember(json, "signature"))),
      m_extraData(std::make_shared<std::string const>(jsonText(jsonMember(json, "extraData")))),
      m_timestamp(jsonUnsigned(jsonMember(json, "timestamp"))) {}

void Blockheader::setExtraData(std::string const& value) {
    m_extraData = std::make_shared<std::string const>(value);
}

std::unique_ptr<BlockheaderProto> Blockheader::toProto(bool const& full) const {
    auto record = std::make_unique<BlockheaderProto>();
    fillProto(*record, full);
    return record;
}

// Without full, hash and signature stay unset and the record holds empty bytes for them; the
// fixed-width fields that are written always take their full width, 64 bytes for the key and 32
// for the parent hash, even when zero.
void Blockheader::fillProto(BlockheaderProto& record, bool full) const {
    record.set_height(m_height);
    record.set_index(m_index);
    record.set_proposerpubkey(toRecordField(m_proposerPubKey));
    record.set_parenthash(toRecordField(m_parentHash));
    if (full) {
        record.set_hash(toRecordField(m_hash));
        record.set_signature(toRecordField(m_signature));
    }
    record.set_extradata(*m_extraData);
    record.set_timestamp(m_timestamp);
}

void Blockheader::fromProto(BlockheaderProto const& record) {
    m_height = record.height();
    m_index = record.index();
    // Key and signature are 64 bytes wide and the hashes 32; a 10-byte key field fills the first
    // 10 bytes and leaves the other 54 zero.
    m_proposerPubKey = fromRecordField<64>(record.proposerpubkey());
    m_parentHash = fromRecordField<32>(record.parenthash());
    m_hash = fromRecordField<32>(record.hash());
    m_signature = fromRecordField<64>(record.signature());
    // A fresh string on every read, so the header never shares text with the record.
    m_extraData = std::make_shared<std::string const>(record.extradata());
    m_timestamp = record.timestamp();
}

Json::Value Blockheader::toJson() const {
    Json::Value json(Json::objectValue);
    // Json::UInt64 keeps large values exact as unsigned JSON numbers.
    json["height"] = Json::UInt64(m_height);
    json["index"] = Json::UInt64(m_index);
    json["proposerPubKey"] = m_proposerPubKey.toString(true);
    json["parentHash"] = m_parentHash.toString(true);
    json["hash"] = m_hash.toString(true);
    json["extraData"] = *m_extraData;
    json["signature"] = m_signature.toString(true);
    json["timestamp"] = Json::UInt64(m_timestamp);
    return json;
}

}  // namespace dev::core
