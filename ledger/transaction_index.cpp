/*
 * Keeps a list for each transaction hash of the stored blocks that hold it, and answers whether a
 * transaction is sealed on the head's chain or on the chain of a given tip. stage() puts a block's
 * entries into the ledger's batch, and build() fills in a store written before the index existed,
 * setting the completion mark last. Lookups parse a list with holders(), find where the tip's
 * chain joins the head's with meet(), and test each holder with holds(). unsealedOnChainOf and
 * noneOnChainOf repeat that while HeadChain's change count moves.
 */
#include "ledger/transaction_index.h"

#include <glog/logging.h>

#include <algorithm>
#include <chrono>

#include "chain/verify_pool.h"
#include "db/db_exceptions.h"
#include "ledger/ledger_keys.h"
#include "utils/hex.h"

namespace dev::core {

namespace {

using ledger_keys::c_hashDigits;
constexpr std::size_t c_indexDigits = 16;
// Each list entry is a block hash in c_hashDigits hex characters, then its index in 16. Lists are
// only ever read in whole entries.
constexpr std::size_t c_entryDigits = c_hashDigits + c_indexDigits;
// A lookup that keeps meeting changes of the head's chain gives up after
// this many tries and answers from the last one.
constexpr int c_lookupTries = 64;
// Seconds between two progress lines while a store is indexed.
constexpr auto c_progressEvery = std::chrono::seconds(5);

const std::string c_completeKey = "TransactionIndex";
const std::string c_completeValue = "1";

std::string transactionKey(const utils::bytes<32>& transaction) {
    return "t" + transaction.toString(false);
}

std::string indexDigits(uint64_t index) {
    std::string hex = utils::uint64ToHex(index, false);
    // Left-pads to 16 digits: index 255 gives "ff", which becomes fourteen zeros then "ff". The
    // min keeps the unsigned subtraction from wrapping if the text were longer.
    return std::string(c_indexDigits - std::min(c_indexDigits, hex.size()), '0') + hex;
}

// The list with the block's entry appended, unless it lists the block.
std::string withEntry(std::string list, const std::string& blockText, uint64_t index) {
    // Only the hash part of each entry is compared, so a block staged again, as in a rebuild after
    // a cut-off build, is not listed twice. A trailing piece shorter than an entry is never
    // compared.
    for (std::size_t at = 0; at + c_entryDigits <= list.size(); at += c_entryDigits) {
        if (list.compare(at, c_hashDigits, blockText) == 0) return list;
    }
    return list += blockText + indexDigits(index);
}

}  // namespace

TransactionIndex::TransactionIndex(db::DatabaseFace* store, HeaderReader headers,
                                   const HeadChain* headChain)
    : m_store(store), m_headers(std::move(headers)), m_headChain(headChain) {}

std::string TransactionIndex::read(const std::string& key) const {
    try {
        return m_store->lookup(key);
    } catch (const db::DatabaseError& e) {
        // Read as absent: a transaction then counts as unsealed, and is at
        // worst kept rather than lost.
        LOG(ERROR) << "Unreadable transaction index record " << key << ": " << e.what();
        return std::string();
    }
}

void TransactionIndex::stage(db::WriteBatchFace& batch, const Block& block) const {
    stageTransactions(batch, block);
    // The genesis block goes only into a new store: indexed from here.
    if (block.getHeight() == 1) batch.insert(c_completeKey, c_completeValue);
}

void TransactionIndex::stageTransactions(db::WriteBatchFace& batch, const Block& block) const {
    const std::string blockText = block.header->getHash().toString(false);
    const uint64_t index = block.getIndex();
    for (const auto& transaction : block.getTransactions()) {
        if (!transaction) continue;
        const std::string key = transactionKey(transaction->hash);
        // The list is read from the store, not from the batch, so the new entry is appended to
        // what earlier committed batches left.
        batch.insert(key, withEntry(read(key), blockText, index));
    }
}

bool TransactionIndex::complete() const {
    return read(c_completeKey) == c_completeValue;
}

void TransactionIndex::build(uint64_t topIndex, const IndexReader& blocksAt) {
    if (complete()) return;
    LOG(INFO) << "Indexing the transactions of the stored blocks, indexes 1 to " << topIndex;
    auto lastLine = std::chrono::steady_clock::now();
    uint64_t blocks = 0;
    for (uint64_t index = 1; index <= topIndex; ++index) {
        // One batch per index: a transaction held twice at one index (two
        // branches) is read back from the store with the first entry.
        for (const auto& block : blocksAt(index)) {
            // Each block commits before the next is staged, because stageTransactions reads the
            // list back from the store.
            auto batch = m_store->createWriteBatch();
            stageTransactions(*batch, *block);
            m_store->commit(std::move(batch));
            ++blocks;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - lastLine >= c_progressEvery) {
            LOG(INFO) << "Indexing the transactions of the stored blocks: index " << index << " of "
                      << topIndex << ", " << blocks << " blocks";
            lastLine = now;
        }
    }
    // The mark is written only after every index has committed. A build stopped earlier leaves no
    // mark, and the next one starts again at index 1.
    auto batch = m_store->createWriteBatch();
    batch->insert(c_completeKey, c_completeValue);
    m_store->commit(std::move(batch));
    LOG(INFO) << "Indexed the transactions of " << blocks << " stored blocks";
}

utils::bytes<32> TransactionIndex::headChainAt(uint64_t index) const {
    const HeadChain::Link link = m_headChain->atIndexAtMost(index);
    // atIndexAtMost may return a lower index when the head's chain has none at this one. That
    // case, and index 0, answer all zero.
    return link.index == index && index != 0 ? link.hash : utils::bytes<32>();
}

std::vector<TransactionIndex::Holder> TransactionIndex::holders(
    const utils::bytes<32>& transaction) const {
    std::vector<Holder> found;
    const std::string list = read(transactionKey(transaction));
    // Parses whole entries in storage order; an unreadable record reads as empty and so yields no
    // holders.
    for (std::size_t at = 0; at + c_entryDigits <= list.size(); at += c_entryDigits) {
        found.push_back({utils::bytes<32>(list.substr(at, c_hashDigits)),
                         utils::hexToUint64(list.substr(at + c_hashDigits, c_indexDigits))});
    }
    return found;
}

uint64_t TransactionIndex::holderOnHeadChain(const utils::bytes<32>& transaction) const {
    for (const auto& holder : holders(transaction)) {
        // Returns the first holder, in storage order, that the head's chain has at its index.
        if (holder.index != 0 && headChainAt(holder.index) == holder.block) return holder.index;
    }
    return 0;
}

TransactionIndex::Meeting TransactionIndex::meet(const Blockheader& tip) const {
    Meeting meeting;
    // Keeps the parent header alive while `block` points into it.
    HeaderPtr at;
    const Blockheader* block = &tip;
    // Walks down from tip, collecting hashes, until a block is the head chain's block at its own
    // index. It also stops, with sharedUpTo left at 0, at index 1 or below or at an unreadable
    // parent.
    while (headChainAt(block->getIndex()) != block->getHash()) {
        meeting.offHead.push_back(block->getHash());
        if (block->getIndex() <= 1) return meeting;
        at = m_headers(block->getParentHash());
        if (!at) return meeting;
        block = at.get();
    }
    meeting.sharedUpTo = block->getIndex();
    return meeting;
}

bool TransactionIndex::holds(const std::vector<Holder>& holders, const Meeting& meeting) const {
    for (const auto& holder : holders) {
        const bool onTipOnly = std::find(meeting.offHead.begin(), meeting.offHead.end(),
                                         holder.block) != meeting.offHead.end();
        // Example: a tip at index 10 whose branch leaves the head's chain above index 7. A holder
        // in offHead counts, and a head-chain holder counts at index 7 or below. A head-chain
        // holder at index 8 does not count.
        if (onTipOnly || (holder.index != 0 && holder.index <= meeting.sharedUpTo &&
                          headChainAt(holder.index) == holder.block))
            return true;
    }
    return false;
}

Transactions TransactionIndex::unsealedOnChainOf(const Transactions& transactions,
                                                 const Blockheader& tip) const {
    Transactions unsealed;
    for (int attempt = 0;; ++attempt) {
        const bool lastTry = attempt + 1 >= c_lookupTries;
        // Equal change counts before and after a pass mean it saw one head chain. Otherwise the
        // pass runs again, up to c_lookupTries times.
        const uint64_t before = m_headChain->changes();
        // Cleared on each try so that only the last pass's answer is returned.
        unsealed.clear();
        const Meeting meeting = meet(tip);
        for (const auto& transaction : transactions) {
            if (!transaction) continue;
            const auto found = holders(transaction->hash);
            if (found.empty() || !holds(found, meeting)) unsealed.push_back(transaction);
        }
        if (m_headChain->changes() == before || lastTry) break;
    }
    return unsealed;
}

bool TransactionIndex::noneOnChainOf(const Transactions& transactions,
                                     const Blockheader& tip) const {
    for (int attempt = 0;; ++attempt) {
        const uint64_t before = m_headChain->changes();
        const Meeting meeting = meet(tip);
        const bool none = VerifyPool::instance().allOf(transactions.size(), [&](std::size_t i) {
            // A null transaction counts as held by no block.
            if (!transactions[i]) return true;
            const auto found = holders(transactions[i]->hash);
            return found.empty() || !holds(found, meeting);
        });
        // Follows the same retry rule as unsealedOnChainOf; the last try's answer is returned as
        // it is.
        if (m_headChain->changes() == before || attempt + 1 >= c_lookupTries) return none;
    }
}

}  // namespace dev::core
