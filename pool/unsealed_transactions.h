#pragma once

#include <cstddef>

#include "chain/block.h"
#include "chain/transaction.h"
#include "ledger/ledger.h"
#include "pool/pool.h"

namespace dev::core {

// Takes up to `limit` transactions out of the pool for a block built on
// `parent`, leaving out every one that a block of the parent's chain holds:
// a proposal never seals a transaction twice on one chain. Of those left
// out, the ones the head's chain holds leave the pool for good; the others
// (held only by a branch the head does not follow) go back to it.
//
// Threads: runs on the proposing thread; the pool and the ledger's index
// say their own rules, and no lock is held across the two.
Transactions takeUnsealedTransactions(Pool<Transaction>& pool, const Ledger& ledger,
                                      const Block& parent, std::size_t limit);

}  // namespace dev::core
