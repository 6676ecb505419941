#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chain/blockbody_meta.h"
#include "class.pb.h"
#include "utils/bytes.h"

namespace dev::core {

// One (block hash, that block's header signature) pair of a punishment.
using Evidence = std::pair<utils::bytes<32>, utils::bytes<64>>;
using EvidenceList = std::vector<Evidence>;

// A signed item accusing one proposer of two blocks at one height, with the
// two block hashes and signatures as evidence. Build it, set height and
// suspect, seal it, then share it; see BlockbodyMeta for threads.
class Punish : public BlockbodyMeta {
public:
    // Evidence [(hashA, signatureA), (hashB, signatureB)], height 0, suspect
    // zero, time stamp now, not sealed.
    Punish(utils::bytes<32> const& hashA, utils::bytes<64> const& signatureA,
           utils::bytes<32> const& hashB, utils::bytes<64> const& signatureB);
    // From the JSON form; "evidence" is an array of [hash, signature] text
    // pairs. Absent or mistyped members read as zero or empty. A "timestamp"
    // that is not hex text throws std::invalid_argument.
    explicit Punish(Json::Value const& json);
    // Parses a PunishProto; bytes that do not parse give the punishment of an
    // empty record.
    explicit Punish(std::string const& record);
    explicit Punish(PunishProto const& record);

    std::unique_ptr<PunishProto> toProto(bool const& full) const;
    void fillProto(PunishProto& record, bool full) const;
    std::string toProtoString(bool const& full) const override;
    // Field 7 (proof) of the record is ignored.
    void fromProto(PunishProto const& record);

    Json::Value toJson() const override;

    Punish& setHeight(uint64_t value);
    Punish& setSuspectPublicKey(utils::bytes<64> const& key);
    uint64_t getHeight() const { return height; }
    utils::bytes<64> const& getSuspectPublicKey() const { return suspectPublicKey; }
    EvidenceList const& getEvidence() const { return evidence; }
    void setEvidence(EvidenceList const& list) { evidence = list; }

    // Every evidence signature verifies over its hash against the suspect's
    // public key; true for an empty list. Hashes and heights are not looked
    // at.
    bool verifyEvidenceSeal(crypto::KeyFace* key) const;

    uint64_t height = 0;
    utils::bytes<64> suspectPublicKey;
    EvidenceList evidence;
};

using Punishes = std::vector<std::shared_ptr<Punish>>;

}  // namespace dev::core
