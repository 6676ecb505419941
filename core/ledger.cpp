/*
 * Keeps the chain in one key-value store: each block record under its hash, text lists of 64-digit
 * hashes per height and per index, and two latest counters. Opening the ledger reads the counters,
 * then either stores the genesis block or finds the head again at the latest index and updates the
 * transaction index. storageNewBlock checks the block against its parent, puts every key of the
 * block into one batch and commits it. Only after the commit does it move the in-memory head and
 * counters, and it can report which blocks joined or left the head's chain. Every read goes
 * through readValue, which turns a store error into absence.
 */
#include "core/ledger.h"

#include <glog/logging.h>

#include <boost/exception/get_error_info.hpp>
#include <cstdlib>
#include <utility>

#include "db/db_exceptions.h"
#include "utils/hex.h"

namespace dev::core {

namespace {

// A 32-byte hash written as hex without a prefix is 64 digits long, and the lists are cut into
// entries of this width.
constexpr std::size_t c_hashDigits = 64;

std::string blockKey(const utils::bytes<32>& hash) {
    return "H" + hash.toString(false);
}
std::string heightKey(uint64_t height) {
    return "h" + utils::uint64ToHex(height, false);
}
std::string indexKey(uint64_t index) {
    return "i" + utils::uint64ToHex(index, false);
}

// The list with the hash appended, unless it holds the hash already (a block
// stored again over a record that could not be read).
std::string withHash(std::string list, const std::string& hashText) {
    // Only whole 64-digit entries are compared. A 128-character list is checked at offsets 0 and
    // 64.
    for (std::size_t at = 0; at + c_hashDigits <= list.size(); at += c_hashDigits) {
        if (list.compare(at, c_hashDigits, hashText) == 0) return list;
    }
    // A new hash goes at the end of the list, which keeps the lists in storage order.
    return list += hashText;
}

// The store's own text of a failure, short enough for one log line.
std::string describe(const db::DatabaseError& e) {
    // Uses the store's status text first, then an attached comment, and what() only when neither
    // is attached.
    if (const auto* status = boost::get_error_info<db::tag_dbStatusString>(e)) return *status;
    if (const auto* comment = boost::get_error_info<core::tag_comment>(e)) return *comment;
    return e.what();
}

const std::string c_latestHeightKey = "LatestHeight";
const std::string c_latestIndexKey = "LatestIndex";

}  // namespace

Ledger::Ledger(const BlockPtr& genesis, std::unique_ptr<db::DBFactory> factory)
    : m_factory(std::move(factory)) {
    // Points into the factory, which the ledger keeps as a member, so the pointer stays valid for
    // the ledger's whole life.
    m_db = m_factory->blocksDB.get();
    m_transactionIndex = std::make_unique<TransactionIndex>(
        m_db, [this](const utils::bytes<32>& hash) { return getHeader(hash); });
    // A missing counter key leaves its counter at 0, which is what a fresh store reads as.
    std::string height = m_db->lookup(c_latestHeightKey);
    if (!height.empty()) m_latestHeight = utils::hexToUint64(height);
    std::string index = m_db->lookup(c_latestIndexKey);
    if (!index.empty()) m_latestIndex = utils::hexToUint64(index);

    // recordPresent treats a damaged genesis record as present, so damage alone does not end the
    // process here.
    if (m_latestHeight != 0 && !recordPresent(genesis->header->getHash())) {
        LOG(FATAL) << "The database is already used by another chain";
    }
    if (m_latestIndex == 0) {
        storageNewBlock(genesis);
    } else {
        // findHead must run first, because indexTransactions starts from headBlock().
        findHead();
        indexTransactions();
    }
}

void Ledger::indexTransactions() {
    const BlockPtr head = headBlock();
    // An unreadable head record leaves the transaction index as it is.
    if (!head) return;
    if (!m_transactionIndex->complete()) {
        m_transactionIndex->build(m_latestIndex, *head->header,
                                  [this](uint64_t index) { return getBlockByIndex(index); });
    } else {
        m_transactionIndex->repairHeadChain(*head->header);
    }
}

void Ledger::findHead() {
    BlockPtr head;
    // Takes the block whose height matches the stored latest height, and otherwise the highest
    // readable block. For example, if index 7 holds heights 9 and 11 and the stored height is 10,
    // the head becomes the block at height 11 and the height in memory becomes 11.
    for (const auto& hash : getHashesByIndex(m_latestIndex)) {
        BlockPtr block = getBlock(hash);
        if (!block) continue;
        if (block->getHeight() == m_latestHeight) {
            head = std::move(block);
            break;
        }
        if (!head || block->getHeight() > head->getHeight()) head = std::move(block);
    }
    // If no block at the latest index can be read, the head keeps its default value.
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

void Ledger::commit(std::unique_ptr<db::WriteBatchFace> batch) {
    try {
        m_db->commit(std::move(batch));
    } catch (const db::DatabaseError& e) {
        LOG(ERROR) << "Error writing to blockchain database: " << e.what();
        LOG(ERROR) << "Fail writing to blockchain database. Bombing out.";
        // Flushes the logs first, so the two error lines reach the log files before the process
        // exits.
        google::FlushLogFiles(google::GLOG_INFO);
        std::exit(255);
    }
}

bool Ledger::storageNewBlock(const BlockPtr& block, HeadMove* move) {
    const utils::bytes<32> hash = block->header->getHash();
    const std::string key = blockKey(hash);
    // A record that cannot be read counts as missing: the block taken again
    // from a peer replaces it.
    if (blockExist(hash)) return true;

    const uint64_t height = block->getHeight();
    const uint64_t index = block->getIndex();
    // Height 1 is the genesis block, which has no parent. Any other block must have an index
    // exactly one more than its parent's, a height no lower, and a later time stamp. For example,
    // a parent at index 5 and height 9 accepts a child at index 6 and height 9 or more.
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
    // Example with the head at index 6, height 9: a block at index 7 becomes the head, a block at
    // index 6 and height 10 becomes the head, and a block at index 6 and height 8 stays a sibling.
    const bool becomesHead =
        headIndex == 0 || index > headIndex || (index == headIndex && height > headHeight);

    const std::string hashText = hash.toString(false);
    const std::string hKey = heightKey(height);
    const std::string iKey = indexKey(index);
    // An absent list starts with this hash alone, and a hash already in the list is not added
    // twice.
    std::string heightList = withHash(readValue(hKey), hashText);
    std::string indexList = withHash(readValue(iKey), hashText);

    auto record = block->toProto(true);
    auto batch = m_db->createWriteBatch();
    batch->insert(key, record->SerializeAsString());
    // Only the serialised bytes held in the batch are still needed, so the record is released now.
    record.reset();
    batch->insert(hKey, heightList);
    batch->insert(iKey, indexList);
    // The transaction index adds its keys to this same batch, so the block, its lists and its
    // index entries land in one commit.
    const bool rewritesChain = m_transactionIndex->stage(*batch, *block, becomesHead);
    // The latest counters are written only when the head moves and the value actually changes.
    if (becomesHead && height != headHeight)
        batch->insert(c_latestHeightKey, utils::uint64ToHex(height, false));
    if (becomesHead && index != headIndex)
        batch->insert(c_latestIndexKey, utils::uint64ToHex(index, false));
    {
        // The guard covers exactly the commit and ends as soon as the commit returns.
        TransactionIndex::ChainRewrite rewrite(*m_transactionIndex, rewritesChain);
        commit(std::move(batch));
    }
    // A block written again over an unreadable record is counted too.
    ++m_stored;

    if (becomesHead) {
        // The old head is read before m_head is replaced, because traceMove starts from it.
        const utils::bytes<32> oldHead = headHash();
        {
            std::lock_guard<std::mutex> lock(m_headMutex);
            m_head = hash;
        }
        // The counters are raised only after the commit, so a reader never sees a height whose
        // records are not yet written.
        m_latestHeight = height;
        m_latestIndex = index;
        if (move != nullptr) {
            move->moved = true;
            // When this is the first head, or the block's parent is the old head, the block alone
            // joined the chain and there is nothing to walk.
            if (headIndex == 0 || block->header->getParentHash() == oldHead) {
                move->joined.push_back(block);
            } else {
                traceMove(oldHead, block, move);
            }
        }
    }

    // The genesis block is not logged.
    if (height > 1) LOG(INFO) << m_port.load() << " 🔗 storage new block" << block->info();
    return true;
}

void Ledger::traceMove(const utils::bytes<32>& from, const BlockPtr& to, HeadMove* move) const {
    // Down both chains to the block they share; the genesis block at the
    // latest.
    BlockPtr left = getBlock(from);
    BlockPtr joined = to;
    // At each step the side with the higher index moves to its parent, and both sides move when
    // the indexes are equal. For example, with indexes 10 and 11 only the joined side steps, then
    // with 10 and 10 both step. Reaching the shared block keeps complete true.
    for (std::size_t steps = 0; left && joined; ++steps) {
        if (left->header->getHash() == joined->header->getHash()) return;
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
    // Reached after the step limit or an unreadable parent. The blocks pushed so far stay in the
    // lists.
    move->complete = false;
}

bool Ledger::blockExist(const utils::bytes<32>& hash) const {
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

std::string Ledger::readValue(const std::string& key) const {
    try {
        return m_db->lookup(key);
    } catch (const db::DatabaseError& e) {
        LOG(ERROR) << m_port.load() << " Unreadable ledger record " << key << ": " << describe(e);
        // Callers read the empty string as absence.
        return std::string();
    }
}

bool Ledger::recordPresent(const utils::bytes<32>& hash) const {
    try {
        return m_db->exists(blockKey(hash));
    } catch (const db::DatabaseError&) {
        // A store error counts as present, so damage is not mistaken for a store of another chain.
        return true;  // there, if damaged
    }
}

bool Ledger::readRecord(const utils::bytes<32>& hash, BlockProto& record) const {
    const std::string key = blockKey(hash);
    const std::string bytes = readValue(key);
    if (bytes.empty()) return false;
    // Every block record written here carries a header.
    if (record.ParseFromString(bytes) && record.has_header()) return true;
    LOG(ERROR) << m_port.load() << " Unreadable ledger record " << key
               << ": stored bytes do not hold a block record";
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

std::vector<utils::bytes<32>> Ledger::readHashList(const std::string& key) const {
    std::vector<utils::bytes<32>> hashes;
    const std::string list = readValue(key);
    // Rounds up, so 130 characters reserve room for 3 entries.
    hashes.reserve((list.size() + c_hashDigits - 1) / c_hashDigits);
    for (std::size_t at = 0; at < list.size(); at += c_hashDigits) {
        hashes.emplace_back(list.substr(at, c_hashDigits));
    }
    return hashes;
}

Ledger::Blocks Ledger::readBlockList(const std::string& key) const {
    Blocks blocks;
    for (const auto& hash : readHashList(key)) {
        // Unreadable blocks are dropped, so the result can be shorter than the hash list.
        if (BlockPtr block = getBlock(hash)) blocks.push_back(std::move(block));
    }
    return blocks;
}

}  // namespace dev::core
