/*
 * Stores blocks in a key-value store: each record under its hash, hash lists per height and per
 * index, and latest height and index keys naming the head. The constructor checks that the store
 * belongs to this genesis block, rebuilds a missing or damaged head from the index lists, indexes
 * transactions and builds the in-memory HeadChain. storageNewBlock checks each block against its
 * parent, writes it in one batch, then moves the head and updates the HeadChain by extend,
 * replaceAbove or a full walk. A failed commit refuses further writes until retryWrites reopens
 * the store and commits.
 */
#include "ledger/ledger.h"

#include <glog/logging.h>

#include <algorithm>
#include <boost/exception/get_error_info.hpp>
#include <utility>

#include "db/db_exceptions.h"
#include "ledger/ledger_keys.h"
#include "utils/hex.h"
#include "utils/log_limit.h"

namespace dev::core {

namespace {

using ledger_keys::blockKey;
using ledger_keys::c_hashDigits;
using ledger_keys::heightKey;
using ledger_keys::indexKey;

// The list with the hash appended, unless it holds the hash already (a block
// stored again over a record that could not be read).
std::string withHash(std::string list, const std::string& hashText) {
    // The list is fixed-width hash texts laid end to end, so it is scanned in steps of
    // c_hashDigits; a block stored again therefore adds no duplicate entry.
    for (std::size_t at = 0; at + c_hashDigits <= list.size(); at += c_hashDigits) {
        if (list.compare(at, c_hashDigits, hashText) == 0) return list;
    }
    return list += hashText;
}

const std::string& c_latestHeightKey = ledger_keys::c_latestHeight;
const std::string& c_latestIndexKey = ledger_keys::c_latestIndex;

// Failed retries between two lines saying that writes are still refused.
constexpr uint64_t c_retriesPerLine = 12;

// A stored latest value: absent, a number, or damaged (unreadable, or not
// the hex text of a number).
struct Stored {
    // Set also when the lookup threw, so a damaged key is never taken for a missing one.
    bool present = false;
    bool valid = false;
    uint64_t value = 0;
    std::string text;  // what was read, or why nothing was
};

// An empty lookup counts as absent; a non-empty one is valid only when it reads as a hex uint64.
Stored readStored(const db::DatabaseFace& store, const std::string& key) {
    Stored stored;
    try {
        stored.text = store.lookup(key);
    } catch (const db::DatabaseError& e) {
        stored.present = true;
        stored.text = "unreadable: " + db::errorLine(e);
        return stored;
    }
    stored.present = !stored.text.empty();
    stored.valid = stored.present && utils::readHexUint64(stored.text, stored.value);
    return stored;
}

std::string describe(const std::string& key, const Stored& stored) {
    if (!stored.present) return key + " missing";
    if (stored.valid) return key + " " + stored.text;
    return key + " \"" + stored.text + "\"";
}

// Throws a DatabaseError tagged with the store name and the reason, so construction fails rather
// than yielding a ledger on a foreign or unreadable store.
[[noreturn]] void refuseStore(const std::string& store, const std::string& why) {
    BOOST_THROW_EXCEPTION(db::DatabaseError() << core::tag_path(store) << core::tag_comment(why));
}

}  // namespace

Ledger::Ledger(const BlockPtr& genesis, std::unique_ptr<db::DBFactory> factory)
    : m_factory(std::move(factory)) {
    m_db = m_factory->blocksDB.get();
    // The index gets a header reader over this ledger and the head chain, which stays empty until
    // rebuildHeadChain at the end of the constructor.
    m_transactionIndex = std::make_unique<TransactionIndex>(
        m_db, [this](const utils::bytes<32>& hash) { return getHeader(hash); }, &m_headChain);
    const Stored height = readStored(*m_db, c_latestHeightKey);
    const Stored index = readStored(*m_db, c_latestIndexKey);
    const utils::bytes<32> genesisHash = genesis->header->getHash();

    // A nonzero head height without the genesis record means the store holds another chain;
    // recordPresent counts an unreadable record as present, so damage alone does not refuse the
    // store.
    if (height.valid && height.value != 0 && !recordPresent(genesisHash))
        refuseStore(storeName(), "The database is already used by another chain");
    // A store is new only when both head keys, the genesis record and the index-1 list are all
    // absent; storing genesis then sets the head and extends the head chain itself, so the rest of
    // the constructor is skipped.
    if (!height.present && !index.present && !recordPresent(genesisHash) &&
        readValue(indexKey(1)).empty()) {
        // A new store.
        if (!storageNewBlock(genesis))
            refuseStore(storeName(), "the genesis block cannot be written: " + m_writeError);
        return;
    }
    // Valid keys are trusted first and rebuilt from the index lists only when they fail one of the
    // two checks below.
    if (height.valid && index.valid && index.value != 0) {
        m_latestHeight = height.value;
        m_latestIndex = index.value;
        findHead();
        if (headHash() == utils::bytes<32>()) {
            rebuildHead(genesisHash,
                        describe(c_latestIndexKey, index) + " names no readable block");
        } else if (!readValue(indexKey(m_latestIndex + 1)).empty()) {
            // Every stored block is at most at the head's index.
            rebuildHead(genesisHash, describe(c_latestIndexKey, index) + " is below the chain");
        }
    } else {
        rebuildHead(genesisHash,
                    describe(c_latestHeightKey, height) + ", " + describe(c_latestIndexKey, index));
    }
    // The sealing engine starts from the genesis block at height 1.
    if (getBlock(uint64_t{1}).empty())
        refuseStore(storeName(),
                    std::string("the genesis block cannot be read: ") + db::c_repairAdvice);
    indexTransactions();
    rebuildHeadChain(nullptr);
}

void Ledger::indexTransactions() {
    // Returns at once when the index is already complete; otherwise build gets the head's index
    // and a reader of the blocks listed at an index.
    if (m_transactionIndex->complete()) return;
    m_transactionIndex->build(m_latestIndex,
                              [this](uint64_t index) { return getBlockByIndex(index); });
}

void Ledger::rebuildHead(const utils::bytes<32>& genesisHash, const std::string& why) {
    const auto hashes = getHashesByIndex(1);
    // An index-1 list without this genesis hash marks a foreign store; an empty list is let
    // through to the search below.
    if (!hashes.empty() && std::find(hashes.begin(), hashes.end(), genesisHash) == hashes.end())
        refuseStore(storeName(), "The database is already used by another chain");
    // The index lists run without a gap from 1 to the head's index: the
    // highest is found by doubling, then halving.
    const auto listed = [this](uint64_t index) { return !readValue(indexKey(index)).empty(); };
    uint64_t top = 0;
    if (listed(1)) {
        uint64_t low = 1;
        uint64_t high = 2;
        // Doubling finds an unlisted index above a listed one, and the 2^62 cap keeps high * 2
        // from overflowing: with lists at 1 to 5, high goes 2, 4, 8 and stops with low 4, high 8.
        while (high < (uint64_t(1) << 62) && listed(high)) {
            low = high;
            high *= 2;
        }
        // Halving keeps low listed and high unlisted: middle 6 sets high to 6, middle 5 sets low
        // to 5, so the top is 5.
        while (high - low > 1) {
            const uint64_t middle = low + (high - low) / 2;
            (listed(middle) ? low : high) = middle;
        }
        top = low;
    }
    BlockPtr head;
    // From the top index down, the first index with a readable block supplies the head, the
    // highest by height among its blocks; the loop ends after index 1.
    for (uint64_t index = top; index >= 1 && !head; --index) {
        for (auto& block : getBlockByIndex(index))
            if (!head || block->getHeight() > head->getHeight()) head = std::move(block);
    }
    if (!head)
        refuseStore(storeName(),
                    std::string("holds no readable chain (") + why + "): " + db::c_repairAdvice);
    m_latestIndex = head->getIndex();
    m_latestHeight = head->getHeight();
    {
        std::lock_guard<std::mutex> lock(m_headMutex);
        m_head = head->header->getHash();
    }
    LOG(WARNING) << "Blockchain database " << storeName() << ": " << why
                 << "; rebuilt from the index lists: LatestIndex " << m_latestIndex.load()
                 << ", LatestHeight " << m_latestHeight.load();
    auto batch = m_db->createWriteBatch();
    // The stored keys are rewritten to match memory, so the next open finds the same head.
    batch->insert(c_latestHeightKey, utils::uint64ToHex(m_latestHeight, false));
    batch->insert(c_latestIndexKey, utils::uint64ToHex(m_latestIndex, false));
    commit(std::move(batch));
}

std::string Ledger::storeName() const {
    if (!m_factory->isDiskDatabase()) return "in memory";
    return m_factory->paths().blocksPath().string();
}

namespace {

HeadChain::Link linkOf(const Blockheader& header) {
    return {header.getHeight(), header.getIndex(), header.getHash()};
}

}  // namespace

// Follows parent hashes from the head down to index 1 and returns the links genesis first. Only
// the highest missing record becomes the hole, because *hole is set only while its index is still
// 0.
std::vector<HeadChain::Link> Ledger::walkHeadChain(HeadChain::Hole* hole) const {
    std::vector<HeadChain::Link> links;
    *hole = HeadChain::Hole();
    auto at = getHeader(headHash());
    while (at) {
        links.push_back(linkOf(*at));
        if (at->getIndex() <= 1) break;
        auto parent = getHeader(at->getParentHash());
        if (!parent) {
            if (hole->index == 0) *hole = {at->getIndex() - 1, at->getParentHash()};
            // The missing block's parent is unknown: take the highest readable
            // block at an index below it, as the head rule would.
            for (uint64_t index = at->getIndex() - 1; index-- > 1 && !parent;) {
                for (const auto& hash : getHashesByIndex(index)) {
                    auto candidate = getHeader(hash);
                    if (candidate && candidate->getHeight() < at->getHeight() &&
                        (!parent || candidate->getHeight() > parent->getHeight()))
                        parent = std::move(candidate);
                }
            }
        }
        at = std::move(parent);
    }
    std::reverse(links.begin(), links.end());
    return links;
}

void Ledger::rebuildHeadChain(HeadMove* move) {
    HeadChain::Hole hole;
    auto links = walkHeadChain(&hole);
    const uint64_t changed = m_headChain.firstDifference(links);
    m_headChain.reset(std::move(links), hole);
    if (move != nullptr) move->changedFrom = changed;
    if (hole.index != 0)
        LOG(ERROR) << m_port.load() << " The chain misses the block at index " << hole.index
                   << ", hash " << hole.hash.toString(false).substr(0, 8)
                   << ": it is taken again from a peer";
}

void Ledger::findHead() {
    BlockPtr head;
    // A block at exactly the stored latest height wins; otherwise the highest readable block
    // listed at the latest index. Unreadable records are skipped, and with none left m_head is not
    // changed.
    for (const auto& hash : getHashesByIndex(m_latestIndex)) {
        BlockPtr block = getBlock(hash);
        if (!block) continue;
        if (block->getHeight() == m_latestHeight) {
            head = std::move(block);
            break;
        }
        if (!head || block->getHeight() > head->getHeight()) head = std::move(block);
    }
    if (!head) return;
    // A store written when the latest height was the highest of any block
    // may name a height off the head's chain; memory follows the head.
    m_latestHeight = head->getHeight();
    std::lock_guard<std::mutex> lock(m_headMutex);
    m_head = head->header->getHash();
}

utils::bytes<32> Ledger::headHash() const {
    std::lock_guard<std::mutex> lock(m_headMutex);
    return m_head;
}

bool Ledger::commit(std::unique_ptr<db::WriteBatchFace> batch) {
    // Nothing is written after a refused write until the store was reopened:
    // LevelDB refuses every write until then, and a log written on past a
    // torn record would refuse the next open.
    if (!m_writable) return false;
    try {
        m_db->commit(std::move(batch));
        return true;
    } catch (const db::DatabaseError& e) {
        m_writable = false;
        m_retries = 0;
        m_writeError = db::errorLine(e);
        LOG_LIMITED(ERROR, std::to_string(m_port.load()) + " ledger write")
            << m_port.load() << " Error writing to blockchain database: " << m_writeError
            << ". The node stops proposing, storing blocks and taking transactions, serves "
               "reads, and tries again every "
            << c_writeRetry.count() << " s, reopening the store";
        return false;
    }
}

// Called repeatedly while writes are refused: reopens the store and rewrites the unchanged head
// keys as a probe; only a commit that does not throw makes the ledger writable again.
bool Ledger::retryWrites() {
    if (m_writable) return true;
    ++m_retries;
    try {
        m_db->reopen();
        // The head's keys as they are: a write that changes nothing.
        auto batch = m_db->createWriteBatch();
        batch->insert(c_latestHeightKey, utils::uint64ToHex(m_latestHeight, false));
        batch->insert(c_latestIndexKey, utils::uint64ToHex(m_latestIndex, false));
        m_db->commit(std::move(batch));
    } catch (const db::DatabaseError& e) {
        // Only every twelfth failure is logged, at retries 12, 24, 36 and so on.
        if (m_retries % c_retriesPerLine == 0)
            LOG(ERROR) << m_port.load()
                       << " Still cannot write to blockchain database: " << db::errorLine(e)
                       << "; tried " << m_retries << " times, trying again every "
                       << c_writeRetry.count() << " s";
        return false;
    }
    m_writable = true;
    LOG(INFO) << m_port.load() << " Blockchain database " << storeName()
              << " takes writes again: the node resumes proposing, storing blocks and taking "
                 "transactions";
    return true;
}

void Ledger::wrapStore(const StoreWrapper& wrap) {
    // m_db is re-read after the swap; it would otherwise point at the store object handed to wrap.
    m_factory->blocksDB = wrap(std::move(m_factory->blocksDB));
    m_db = m_factory->blocksDB.get();
}

bool Ledger::storageNewBlock(const BlockPtr& block, HeadMove* move) {
    const utils::bytes<32> hash = block->header->getHash();
    const std::string key = blockKey(hash);
    // A record that cannot be read counts as missing: the block taken again
    // from a peer replaces it.
    if (blockExist(hash)) return true;

    const uint64_t height = block->getHeight();
    const uint64_t index = block->getIndex();
    // Every block but genesis needs a readable parent, a height not below it, an index exactly one
    // above it and a later timestamp: a parent at index 4, height 9 admits index 5 with height 9
    // or more. A failure writes nothing.
    if (height != 1) {
        auto parent = getHeader(block->header->getParentHash());
        if (!parent || height < parent->getHeight() || index != parent->getIndex() + 1 ||
            block->header->getTimestamp() <= parent->getTimestamp()) {
            return false;
        }
    }

    // Only this (serialised) writer changes the head, so these stay true.
    const uint64_t headHeight = m_latestHeight;
    const uint64_t headIndex = m_latestIndex;
    const bool becomesHead = wouldBecomeHead(height, index);

    const std::string hashText = hash.toString(false);
    const std::string hKey = heightKey(height);
    const std::string iKey = indexKey(index);
    std::string heightList = withHash(readValue(hKey), hashText);
    std::string indexList = withHash(readValue(iKey), hashText);

    auto record = block->toProto(true);
    // Record, both lists, the transaction entries and any changed head keys go in one batch, so a
    // refused commit leaves none of them stored.
    auto batch = m_db->createWriteBatch();
    batch->insert(key, record->SerializeAsString());
    record.reset();
    batch->insert(hKey, heightList);
    batch->insert(iKey, indexList);
    m_transactionIndex->stage(*batch, *block);
    if (becomesHead && height != headHeight)
        batch->insert(c_latestHeightKey, utils::uint64ToHex(height, false));
    if (becomesHead && index != headIndex)
        batch->insert(c_latestIndexKey, utils::uint64ToHex(index, false));
    if (!commit(std::move(batch))) return false;
    ++m_stored;

    HeadMove unused;
    // Points at a local HeadMove when the caller passed none, so the code below can write to it
    // freely.
    if (move == nullptr) move = &unused;
    if (becomesHead) {
        const utils::bytes<32> oldHead = headHash();
        {
            std::lock_guard<std::mutex> lock(m_headMutex);
            m_head = hash;
        }
        m_latestHeight = height;
        m_latestIndex = index;
        move->moved = true;
        // No head before, or the block sits on the old head: one link is appended and the change
        // starts at the new height.
        if (headIndex == 0 || block->header->getParentHash() == oldHead) {
            move->joined.push_back(block);
            m_headChain.extend(linkOf(*block->header));
            move->changedFrom = height;
        } else if (const BlockPtr shared = traceMove(oldHead, block, move); shared) {
            std::vector<HeadChain::Link> links;
            for (auto it = move->joined.rbegin(); it != move->joined.rend(); ++it)
                links.push_back(linkOf(*(*it)->header));
            m_headChain.replaceAbove(shared->getHeight(), links);
            move->changedFrom = move->joined.back()->getHeight();
            if (!move->left.empty())
                move->changedFrom = std::min(move->changedFrom, move->left.back()->getHeight());
        } else {
            // traceMove gave up, after too many steps or at an unreadable block, so the links are
            // rebuilt from the new head.
            rebuildHeadChain(move);
        }
    } else if (const auto hole = m_headChain.hole(); hole.index != 0 && hole.hash == hash) {
        // A block of the head's own chain that could not be read came back.
        rebuildHeadChain(move);
    }

    if (height > 1) LOG(INFO) << m_port.load() << " 🔗 storage new block" << block->info();
    return true;
}

// The head rule: any block when there is no head, else a higher index, else the same index with a
// higher height. Against a head at index 5, height 9, a block at index 5, height 10 wins and one
// at index 5, height 9 does not.
bool Ledger::wouldBecomeHead(uint64_t height, uint64_t index) const {
    const uint64_t headIndex = m_latestIndex;
    return headIndex == 0 || index > headIndex ||
           (index == headIndex && height > m_latestHeight.load());
}

// Predicts storageNewBlock's head move without writing: an empty move for a null block, a block
// that would not be head, a plain extension of the head or a block already stored; otherwise a
// traced move, which may be incomplete.
Ledger::HeadMove Ledger::headMoveOf(const BlockPtr& block) const {
    HeadMove move;
    if (!block || !block->header || !wouldBecomeHead(block->getHeight(), block->getIndex()))
        return move;
    const utils::bytes<32> head = headHash();
    if (m_latestIndex == 0 || block->header->getParentHash() == head ||
        blockExist(block->header->getHash()))
        return move;
    move.moved = true;
    traceMove(head, block, &move);
    return move;
}

Ledger::BlockPtr Ledger::traceMove(const utils::bytes<32>& from, const BlockPtr& to,
                                   HeadMove* move) const {
    // Down both chains to the block they share; the genesis block at the
    // latest.
    BlockPtr left = getBlock(from);
    BlockPtr joined = to;
    // Each step takes the side with the higher index down one parent, both sides when indexes are
    // equal, appending the block left behind; it ends when the hashes meet, when a parent cannot
    // be read, or after 2 * c_maxChainMove steps.
    for (std::size_t steps = 0; left && joined; ++steps) {
        if (left->header->getHash() == joined->header->getHash()) return joined;
        if (steps >= 2 * c_maxChainMove) break;
        const uint64_t l = left->getIndex();
        const uint64_t j = joined->getIndex();
        if (l >= j) {
            move->left.push_back(left);
            left = getBlock(left->header->getParentHash());
        }
        if (j >= l) {
            move->joined.push_back(joined);
            joined = getBlock(joined->header->getParentHash());
        }
    }
    // Any end without a meeting marks the move incomplete and returns null.
    move->complete = false;
    return nullptr;
}

bool Ledger::blockExist(const utils::bytes<32>& hash) const {
    // A record that exists but does not parse counts as absent, so the block can be stored again
    // over it.
    BlockProto record;
    return readRecord(hash, record);
}

Ledger::BlockPtr Ledger::getBlock(const utils::bytes<32>& hash) const {
    BlockProto record;
    if (!readRecord(hash, record)) return nullptr;
    return std::make_shared<Block>(record);
}

std::shared_ptr<Blockheader> Ledger::getHeader(const utils::bytes<32>& hash) const {
    // Read as the block is read, so that no child is stored on a parent whose
    // items cannot be read.
    BlockProto record;
    if (!readRecord(hash, record)) return nullptr;
    return std::make_shared<Blockheader>(record.header());
}

// A read error is logged, limited per key, and returned as an empty string, the same as an absent
// key.
std::string Ledger::readValue(const std::string& key) const {
    try {
        return m_db->lookup(key);
    } catch (const db::DatabaseError& e) {
        LOG_LIMITED(ERROR, std::to_string(m_port.load()) + " unreadable " + key)
            << m_port.load() << " Unreadable ledger record " << key << ": " << db::errorLine(e);
        return std::string();
    }
}

bool Ledger::recordPresent(const utils::bytes<32>& hash) const {
    try {
        return m_db->exists(blockKey(hash));
    } catch (const db::DatabaseError&) {
        return true;  // there, if damaged
    }
}

bool Ledger::readRecord(const utils::bytes<32>& hash, BlockProto& record) const {
    const std::string key = blockKey(hash);
    const std::string bytes = readValue(key);
    if (bytes.empty()) return false;
    // Every block record written here carries a header.
    if (record.ParseFromString(bytes) && record.has_header()) return true;
    LOG_LIMITED(ERROR, std::to_string(m_port.load()) + " unreadable " + key)
        << m_port.load() << " Unreadable ledger record " << key << ": " << storeName()
        << ": stored bytes do not hold a block record: " << db::c_repairAdvice;
    return false;
}

Ledger::Blocks Ledger::getBlock(uint64_t height) const {
    return readBlockList(heightKey(height));
}

Ledger::Blocks Ledger::getBlockByIndex(uint64_t index) const {
    return readBlockList(indexKey(index));
}

std::vector<utils::bytes<32>> Ledger::getHashesByIndex(uint64_t index) const {
    return readHashList(indexKey(index));
}

std::vector<utils::bytes<32>> Ledger::getHashesByHeight(uint64_t height) const {
    return readHashList(heightKey(height));
}

std::vector<utils::bytes<32>> Ledger::readHashList(const std::string& key) const {
    std::vector<utils::bytes<32>> hashes;
    const std::string list = readValue(key);
    hashes.reserve((list.size() + c_hashDigits - 1) / c_hashDigits);
    for (std::size_t at = 0; at < list.size(); at += c_hashDigits) {
        hashes.emplace_back(list.substr(at, c_hashDigits));
    }
    return hashes;
}

Ledger::Blocks Ledger::readBlockList(const std::string& key) const {
    Blocks blocks;
    for (const auto& hash : readHashList(key)) {
        if (BlockPtr block = getBlock(hash)) blocks.push_back(std::move(block));
    }
    return blocks;
}

}  // namespace dev::core
