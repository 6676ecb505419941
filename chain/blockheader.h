#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

#include "class.pb.h"
#include "utils/bytes.h"

namespace dev::core {

// What identifies a block and what its proposer signs. The header has no
// hashing of its own: the block hash covers the whole block (see Block),
// whose seal fills `hash` and `signature`.
//
// Copied by value. The extra data is held as a shared immutable text that a
// setter replaces, so copies never affect each other. No locks: a header is
// changed by the thread that builds it and only read once shared.
class Blockheader {
public:
    // Parent hash, hash and signature zero, empty extra data, time stamp now.
    Blockheader(uint64_t height, uint64_t index, utils::bytes<64> const& proposerPubKey);
    explicit Blockheader(BlockheaderProto const& record);
    // Parses a BlockheaderProto; bytes that do not parse give the header of
    // an empty record.
    explicit Blockheader(std::string const& record);
    // From the JSON form; absent or mistyped members read as zero or empty.
    explicit Blockheader(Json::Value const& json);

    uint64_t getHeight() const { return m_height; }
    void setHeight(uint64_t value) { m_height = value; }
    uint64_t getIndex() const { return m_index; }
    void setIndex(uint64_t value) { m_index = value; }
    utils::bytes<64> const& getProposerPubKey() const { return m_proposerPubKey; }
    void setProposerPubKey(utils::bytes<64> const& value) { m_proposerPubKey = value; }
    utils::bytes<32> const& getParentHash() const { return m_parentHash; }
    void setParentHash(utils::bytes<32> const& value) { m_parentHash = value; }
    // A copy: changing it leaves the header as it is.
    utils::bytes<32> getHash() const { return m_hash; }
    void setHash(utils::bytes<32> const& value) { m_hash = value; }
    utils::bytes<64> const& getSignature() const { return m_signature; }
    void setSignature(utils::bytes<64> const& value) { m_signature = value; }
    std::string const& getExtraData() const { return *m_extraData; }
    // Installs a new shared copy of the text.
    void setExtraData(std::string const& value);
    uint64_t const& getTimestamp() const { return m_timestamp; }
    void setTimestamp(uint64_t value) { m_timestamp = value; }

    // A new record of the header; hash and signature only when full. The
    // hashing form (not full) is the header's part of the block hash.
    std::unique_ptr<BlockheaderProto> toProto(bool const& full) const;
    void fillProto(BlockheaderProto& record, bool full) const;
    // Copies every field; fixed-width fields take their first bytes and
    // leave the rest zero when the field is shorter.
    void fromProto(BlockheaderProto const& record);

    // Members "extraData", "hash", "height", "index", "parentHash",
    // "proposerPubKey", "signature", "timestamp"; numbers as JSON numbers,
    // keys, hashes and signatures as "0x" hex text.
    Json::Value toJson() const;

private:
    uint64_t m_height = 0;
    uint64_t m_index = 0;
    utils::bytes<64> m_proposerPubKey;
    utils::bytes<32> m_parentHash;
    utils::bytes<32> m_hash;
    utils::bytes<64> m_signature;
    std::shared_ptr<std::string const> m_extraData;
    uint64_t m_timestamp = 0;
};

}  // namespace dev::core
