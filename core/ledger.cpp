#include "core/ledger.h"

#include <glog/logging.h>

#include <boost/exception/get_error_info.hpp>
#include <cstdlib>
#include <utility>

#include "db/db_exceptions.h"
#include "utils/hex.h"

namespace dev::core {

namespace {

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
    for (std::size_t at = 0; at + c_hashDigits <= list.size(); at += c_hashDigits) {
        if (list.compare(at, c_hashDigits, hashText) == 0) return list;
    }
    return list += hashText;
}

// The store's own text of a failure, short enough for one log line.
std::string describe(const db::DatabaseError& e) {
    if (const auto* status = boost::get_error_info<db::tag_dbStatusString>(e)) return *status;
    if (const auto* comment = boost::get_error_info<core::tag_comment>(e)) return *comment;
    return e.what();
}

const std::string c_latestHeightKey = "LatestHeight";
const std::string c_latestIndexKey = "LatestIndex";

}  // namespace

Ledger::Ledger(const BlockPtr& genesis, std::unique_ptr<db::DBFactory> factory)
    : m_factory(std::move(factory)) {
    m_db = m_factory->blocksDB.get();
    std::string height = m_db->lookup(c_latestHeightKey);
    if (!height.empty()) m_latestHeight = utils::hexToUint64(height);
    std::string index = m_db->lookup(c_latestIndexKey);
    if (!index.empty()) m_latestIndex = utils::hexToUint64(index);

    if (m_latestHeight != 0 && !recordPresent(genesis->header->getHash())) {
        LOG(FATAL) << "The database is already used by another chain";
    }
    if (m_latestIndex == 0) storageNewBlock(genesis);
}

bool Ledger::storageNewBlock(const BlockPtr& block) {
    const utils::bytes<32> hash = block->header->getHash();
    const std::string key = blockKey(hash);
    // A record that cannot be read counts as missing: the block taken again
    // from a peer replaces it.
    if (blockExist(hash)) return true;

    const uint64_t height = block->getHeight();
    const uint64_t index = block->getIndex();
    if (height != 1) {
        auto parent = getHeader(block->header->getParentHash());
        if (!parent || height < parent->getHeight() || index != parent->getIndex() + 1 ||
            block->header->getTimestamp() <= parent->getTimestamp()) {
            return false;
        }
    }

    const std::string hashText = hash.toString(false);
    const std::string hKey = heightKey(height);
    const std::string iKey = indexKey(index);
    std::string heightList = withHash(readValue(hKey), hashText);
    std::string indexList = withHash(readValue(iKey), hashText);

    auto record = block->toProto(true);
    auto batch = m_db->createWriteBatch();
    batch->insert(key, record->SerializeAsString());
    record.reset();
    batch->insert(hKey, heightList);
    batch->insert(iKey, indexList);
    if (height > m_latestHeight)
        batch->insert(c_latestHeightKey, utils::uint64ToHex(height, false));
    if (index > m_latestIndex) batch->insert(c_latestIndexKey, utils::uint64ToHex(index, false));

    try {
        m_db->commit(std::move(batch));
    } catch (const db::DatabaseError& e) {
        LOG(ERROR) << "Error writing to blockchain database: " << e.what();
        LOG(ERROR) << "Fail writing to blockchain database. Bombing out.";
        google::FlushLogFiles(google::GLOG_INFO);
        std::exit(255);
    }

    // Only this (serialised) writer raises the values, so load-then-store is safe.
    if (height > m_latestHeight) m_latestHeight = height;
    if (index > m_latestIndex) m_latestIndex = index;

    if (height > 1) LOG(INFO) << m_port.load() << " 🔗 storage new block" << block->info();
    return true;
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
