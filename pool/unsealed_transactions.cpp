#include "pool/unsealed_transactions.h"

#include <unordered_set>

namespace dev::core {

Transactions takeUnsealedTransactions(Pool<Transaction>& pool, const Ledger& ledger,
                                      const Block& parent, std::size_t limit) {
    const TransactionIndex& index = ledger.transactionIndex();
    Transactions taken;
    Transactions back;
    // A transaction submitted again between two rounds is popped again: the
    // block takes it once.
    std::unordered_set<utils::bytes<32>, utils::h256_hash> takenHashes;
    // Each round takes out at least one transaction that does not return
    // before the end, so the rounds end.
    while (taken.size() < limit) {
        const Transactions popped = pool.popItems(limit - taken.size());
        if (popped.empty()) break;
        Transactions fresh = index.unsealedOnChainOf(popped, *parent.header);
        if (fresh.size() != popped.size()) {
            std::unordered_set<utils::bytes<32>, utils::h256_hash> kept;
            for (const auto& item : fresh) kept.insert(item->hash);
            for (const auto& item : popped) {
                if (kept.count(item->hash) == 0 && index.holderOnHeadChain(item->hash) == 0)
                    back.push_back(item);
            }
        }
        for (auto& item : fresh)
            if (takenHashes.insert(item->hash).second) taken.push_back(std::move(item));
    }
    pool.returnItems(back);
    return taken;
}

}  // namespace dev::core
