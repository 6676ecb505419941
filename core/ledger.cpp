#include "core/ledger.h"

#include <glog/logging.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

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

    if (!blockExist(genesis->header->getHash()) && m_latestHeight != 0) {
        LOG(FATAL) << "The database is already used by another chain";
    }
    if (m_latestIndex == 0) {
        storageNewBlock(genesis);
    } else {
        findHead();
    }
}

void Ledger::findHead() {
    BlockPtr head;
    for (const auto& hash : getHashesByIndex(m_latestIndex)) {
        BlockPtr block = readOrNull(hash);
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

Ledger::BlockPtr Ledger::readOrNull(const utils::bytes<32>& hash) const {
    try {
        return getBlock(hash);
    } catch (const db::DatabaseError&) {
        return nullptr;
    }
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
        std::exit(-1);
    }
}

bool Ledger::storageNewBlock(const BlockPtr& block, HeadMove* move) {
    const utils::bytes<32> hash = block->header->getHash();
    const std::string key = blockKey(hash);
    if (m_db->exists(key)) {
        if (holdsBlock(hash)) return true;
        // A record that cannot be read counts as missing: the block is
        // written again, and the lists already name it.
        auto batch = m_db->createWriteBatch();
        batch->insert(key, block->toProto(true)->SerializeAsString());
        commit(std::move(batch));
        ++m_stored;
        LOG(INFO) << m_port.load() << " 🔗 storage new block" << block->info();
        return true;
    }

    const uint64_t height = block->getHeight();
    const uint64_t index = block->getIndex();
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
    const bool becomesHead =
        headIndex == 0 || index > headIndex || (index == headIndex && height > headHeight);

    const std::string hashText = hash.toString(false);
    const std::string hKey = heightKey(height);
    const std::string iKey = indexKey(index);
    std::string heightList = m_db->lookup(hKey) + hashText;
    std::string indexList = m_db->lookup(iKey) + hashText;

    auto record = block->toProto(true);
    auto batch = m_db->createWriteBatch();
    batch->insert(key, record->SerializeAsString());
    record.reset();
    batch->insert(hKey, heightList);
    batch->insert(iKey, indexList);
    if (becomesHead && height != headHeight)
        batch->insert(c_latestHeightKey, utils::uint64ToHex(height, false));
    if (becomesHead && index != headIndex)
        batch->insert(c_latestIndexKey, utils::uint64ToHex(index, false));
    commit(std::move(batch));
    ++m_stored;

    if (becomesHead) {
        const utils::bytes<32> oldHead = headHash();
        {
            std::lock_guard<std::mutex> lock(m_headMutex);
            m_head = hash;
        }
        m_latestHeight = height;
        m_latestIndex = index;
        if (move != nullptr) {
            move->moved = true;
            if (headIndex == 0 || block->header->getParentHash() == oldHead) {
                move->joined.push_back(block);
            } else {
                traceMove(oldHead, block, move);
            }
        }
    }

    if (height > 1) LOG(INFO) << m_port.load() << " 🔗 storage new block" << block->info();
    return true;
}

void Ledger::traceMove(const utils::bytes<32>& from, const BlockPtr& to, HeadMove* move) const {
    // Down both chains to the block they share; the genesis block at the
    // latest.
    BlockPtr left = readOrNull(from);
    BlockPtr joined = to;
    for (std::size_t steps = 0; left && joined; ++steps) {
        if (left->header->getHash() == joined->header->getHash()) return;
        if (steps >= 2 * c_maxChainMove) break;
        const uint64_t l = left->getIndex();
        const uint64_t j = joined->getIndex();
        if (l >= j) {
            move->left.push_back(left);
            left = readOrNull(left->header->getParentHash());
        }
        if (j >= l) {
            move->joined.push_back(joined);
            joined = readOrNull(joined->header->getParentHash());
        }
    }
    move->complete = false;
}

bool Ledger::blockExist(const utils::bytes<32>& hash) const {
    return m_db->exists(blockKey(hash));
}

bool Ledger::holdsBlock(const utils::bytes<32>& hash) const {
    if (!blockExist(hash)) return false;
    try {
        return getHeader(hash) != nullptr;
    } catch (const db::DatabaseError&) {
        return false;
    }
}

Ledger::BlockPtr Ledger::getBlock(const utils::bytes<32>& hash) const {
    std::string record = m_db->lookup(blockKey(hash));
    if (record.empty()) return nullptr;
    return std::make_shared<Block>(record);
}

std::shared_ptr<Blockheader> Ledger::getHeader(const utils::bytes<32>& hash) const {
    const std::string record = m_db->lookup(blockKey(hash));
    if (record.empty()) return nullptr;
    // Field 1 of the block record is the header; the item fields are skipped
    // unread. Repeated header fields merge, as a full parse would merge them.
    namespace io = google::protobuf::io;
    constexpr uint32_t c_headerTag = (1 << 3) | 2;
    io::CodedInputStream in(reinterpret_cast<const uint8_t*>(record.data()),
                            static_cast<int>(record.size()));
    BlockheaderProto header;
    bool found = false;
    while (uint32_t tag = in.ReadTag()) {
        if (tag == c_headerTag) {
            uint32_t length = 0;
            std::string bytes;
            if (!in.ReadVarint32(&length) || !in.ReadString(&bytes, static_cast<int>(length)) ||
                !header.MergeFromString(bytes)) {
                found = false;
                break;
            }
            found = true;
        } else if (!google::protobuf::internal::WireFormatLite::SkipField(&in, tag)) {
            found = false;
            break;
        }
    }
    // Anything unexpected goes the full way, which reports a damaged record.
    if (!found || !in.ConsumedEntireMessage()) return getBlock(hash)->header;
    return std::make_shared<Blockheader>(header);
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
    const std::string list = m_db->lookup(key);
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
