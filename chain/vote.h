#pragma once

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "chain/blockbody_meta.h"
#include "class.pb.h"

namespace dev::core {

// A signed item carrying two random 256-bit numbers as 64 lowercase hex
// digits; the numbers of the votes in blocks order the sealers of later
// rounds. See BlockbodyMeta for threads and checking.
class Vote : public BlockbodyMeta {
public:
    // A new vote sealed with the key: fresh random number and proof. The
    // text does not enter the vote.
    Vote(crypto::KeyFace* key, std::string const& text);
    // From the JSON form; "number" and "proof" are lower-cased and lose up to
    // two leading "0x". Absent members leave zero or empty. A "timestamp"
    // that is not hex text throws std::invalid_argument.
    explicit Vote(Json::Value const& json);
    // Parses a VoteProto; bytes that do not parse give the vote of an empty
    // record.
    explicit Vote(std::string const& record);
    explicit Vote(VoteProto const& record);

    std::unique_ptr<VoteProto> toProto(bool const& full) const;
    void fillProto(VoteProto& record, bool full) const;
    std::string toProtoString(bool const& full) const override;
    // Number and proof are lower-cased and lose one leading "0x".
    void fromProto(VoteProto const& record);

    Json::Value toJson() const override;

    // The number text of a is less than that of b, byte by byte; a prefix
    // comes first. The sort order of the sealer list.
    static bool compareLess(std::shared_ptr<Vote> a, std::shared_ptr<Vote> b);

    std::string number;
    std::string proof;
};

using Votes = std::vector<std::shared_ptr<Vote>>;

}  // namespace dev::core
