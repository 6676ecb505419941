#pragma once

namespace dev::core {

// Result codes of the checks a received or own block passes before it is
// stored; 0 means accepted. The numbers are kept as they were: logs and tests
// show them. Callers test only for BlockAccepted and for ParentMissing.
enum BlockCheck : int {
    BlockAccepted = 0,
    ParentMissing = 3,  // the parent block is not stored
    NotInRound = 4,     // the height is not in the current round
    WrongProposer = 5,  // not proposed by the sealer of that height
    WrongIndex = 6,     // the index is not the parent's index plus one
    HeightNotAboveParent = 7,
};

}  // namespace dev::core
