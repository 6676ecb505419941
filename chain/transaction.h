#pragma once

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "chain/blockbody_meta.h"
#include "class.pb.h"
#include "utils/bytes.h"

namespace dev::core {

// A signed item carrying 64 bytes of client data. Build it, write `data`,
// seal it, then share it; see BlockbodyMeta for threads and checking.
class Transaction : public BlockbodyMeta {
public:
    // Time stamp now, all byte values zero.
    Transaction();
    // From the JSON form ("timestamp", "publicKey", "hash", "signature",
    // "data"); absent members leave zero. A "timestamp" that is not hex
    // text throws std::invalid_argument (std::out_of_range beyond 64 bits).
    explicit Transaction(Json::Value const& json);
    // Parses a TransactionProto; bytes that do not parse give the item of an
    // empty record.
    explicit Transaction(std::string const& record);
    explicit Transaction(TransactionProto const& record);

    // A new record of the item; the hash and signature only when full.
    std::unique_ptr<TransactionProto> toProto(bool const& full) const;
    // Writes the item into the given (empty) record.
    void fillProto(TransactionProto& record, bool full) const;
    std::string toProtoString(bool const& full) const override;
    // Copies every field of the record; fixed-width fields take their first
    // bytes and leave the rest zero when the field is shorter.
    void fromProto(TransactionProto const& record);

    Json::Value toJson() const override;

    utils::bytes<64> data;
};

using Transactions = std::vector<std::shared_ptr<Transaction>>;

}  // namespace dev::core
