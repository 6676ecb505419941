// Chain records from arbitrary bytes: a stored or received block, header,
// transaction, vote or punishment, then its JSON forms and its seal check.
//
// Input: byte 0 picks the record (low 3 bits) and, with bit 3, reads the
// rest as the record's JSON form instead of its binary record.
#include <json/reader.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "chain/block.h"
#include "chain/blockheader.h"
#include "chain/json_form.h"
#include "chain/punish.h"
#include "chain/transaction.h"
#include "chain/vote.h"
#include "db/db_exceptions.h"
#include "fuzz/fresh_key.h"
#include "fuzz/quiet_log.h"

using namespace dev::core;

namespace {

dev::crypto::KeyFace* key() {
    static std::unique_ptr<dev::crypto::KeyFace> instance = freshKey();
    return instance.get();
}

// What a node does with an item it was handed: show it, check its seal, and
// read its JSON form back.
template <typename Item>
void exercise(const Item& item) {
    (void)item.toJsonString();
    (void)item.toProtoString(true);
    (void)item.verifySeal(key());
    const Json::Value json = item.toJson();
    const Item again(json);
    (void)again.toProtoString(true);
}

void exercise(const Blockheader& header) {
    const Json::Value json = header.toJson();
    (void)compactJson(json);
    const Blockheader again(json);
    (void)again.toProto(true);
}

void exercise(const Block& block) {
    (void)compactJson(block.toJson());
    (void)block.info();
    (void)block.verifySeal(key());
    (void)block.calculateHash(key());
    exercise(*block.getHeader());
}

void fromRecord(int kind, const std::string& bytes) {
    switch (kind) {
        case 0:
            try {
                exercise(Block(bytes));
            } catch (const dev::db::DatabaseError&) {
                // Documented: bytes that are no block are a corrupt record.
            }
            break;
        case 1:
            exercise(Blockheader(bytes));
            break;
        case 2:
            exercise(Transaction(bytes));
            break;
        case 3:
            exercise(Vote(bytes));
            break;
        default:
            exercise(Punish(bytes));
            break;
    }
}

void fromJson(int kind, const std::string& text) {
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 100;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value json;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &json, &errors)) return;
    } catch (const Json::Exception&) {
        return;
    }
    try {
        switch (kind) {
            case 0:
                exercise(Block(Blockheader(json)));
                break;
            case 1:
                exercise(Blockheader(json));
                break;
            case 2:
                exercise(Transaction(json));
                break;
            case 3:
                exercise(Vote(json));
                break;
            default:
                exercise(Punish(json));
                break;
        }
    } catch (const std::invalid_argument&) {
        // Documented: a "timestamp" that is not hex text.
    } catch (const std::out_of_range&) {
        // Documented: a "timestamp" beyond 64 bits.
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quietLog();
    (void)key();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int kind = data[0] & 7;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 8)
        fromJson(kind % 5, rest);
    else
        fromRecord(kind % 5, rest);
    return 0;
}
