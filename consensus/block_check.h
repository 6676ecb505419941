#pragma once

namespace dev::core {

// Result codes of the checks a received or own block passes before it is
// stored; 0 means accepted. The numbers are kept as they were: logs and tests
// show them. The blockchain checks in order of cost, so a code also tells how
// far a block got: everything above it passed.
enum BlockCheck : int {
    BlockAccepted = 0,
    ParentMissing = 3,  // the parent block is not stored
    NotInRound = 4,     // the height is not in the current round
    WrongProposer = 5,  // not proposed by the sealer of that height
    WrongIndex = 6,     // the index is not the parent's index plus one
    HeightNotAboveParent = 7,
    AlreadyStored = 8,     // the ledger holds the block already
    NotMember = 9,         // the proposer is not one of the network's members
    SlotNotBegun = 10,     // the slot lies beyond the clock tolerance: for now
    BadHeaderSeal = 11,    // the block hash or the proposer's signature fails
    BadItemSeal = 12,      // a transaction, vote or punishment seal fails
    LedgerRefused = 13,    // the ledger's own rules (the parent's time stamp), or its write failed
    StoreUnwritable = 14,  // the node's block store cannot be written now: for now
    RepeatedTransaction = 15,  // the block holds one transaction hash twice
    SealedTransaction = 16,    // a transaction that the chain of the block's parent holds
};

// Whether a block refused for this reason proves its sender hostile: no
// honest node stores, relays or streams such a block. Late, early and
// orphaned blocks, and blocks another branch's rounds would take, do not.
inline bool provesHostile(BlockCheck code) {
    return code == NotMember || code == BadHeaderSeal || code == BadItemSeal;
}

}  // namespace dev::core
