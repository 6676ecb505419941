/*
 * Rebuilds a damaged blocks store so that the ledger can open it again. The blocks store (and the
 * extras store, when present) is first repaired by LevelDB. Every key is then read once into a
 * Contents. From that, the code decides which blocks stay: the genesis block and every block that
 * follows a kept parent. Records that cannot be read, or are named but missing, are counted as
 * lost, and readable blocks that are not kept are dropped. All removals, rewritten lists and the
 * new latest keys go into one batch with one commit, and the counts come back in a LedgerRepair
 * that summary() turns into one line.
 */
#include "ledger/ledger_repair.h"

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "chain/blockheader.h"
#include "class.pb.h"
#include "db/level_db.h"
#include "ledger/ledger_keys.h"
#include "utils/hex.h"

namespace dev::core {

namespace {

using Hash = utils::bytes<32>;
using HashSet = std::unordered_set<Hash, utils::h256_hash>;
using ledger_keys::c_hashDigits;

// What the ledger checks of a block against its parent.
struct Record {
    uint64_t height = 0;
    uint64_t index = 0;
    Hash parent;
    uint64_t timestamp = 0;
};

Record recordOf(const Blockheader& header) {
    return Record{header.getHeight(), header.getIndex(), header.getParentHash(),
                  header.getTimestamp()};
}

bool follows(const Record& block, const Record& parent) {
    // The same rule the ledger applies: the index must be exactly one above the parent's, the
    // height may equal the parent's, and the time stamp must be strictly later. For a parent of
    // index 4, height 10 and time 100, a block of index 5, height 10 and time 101 follows, but one
    // of height 9 does not.
    return block.index == parent.index + 1 && block.height >= parent.height &&
           block.timestamp > parent.timestamp;
}

// The number after a one-letter prefix, when the key is exactly that.
bool numberKey(const std::string& key, char prefix, uint64_t& number) {
    // The whole rest of the key must be accepted by readHexUint64, so "h1a" gives 26; a bare
    // prefix is refused by the size check.
    return key.size() > 1 && key[0] == prefix && utils::readHexUint64(key.substr(1), number);
}

std::vector<Hash> hashList(const std::string& list) {
    std::vector<Hash> hashes;
    // A trailing piece shorter than 64 digits is ignored: a list of 130 characters gives two
    // hashes.
    for (std::size_t at = 0; at + c_hashDigits <= list.size(); at += c_hashDigits)
        hashes.emplace_back(list.substr(at, c_hashDigits));
    return hashes;
}

// What the walk over the repaired store read.
struct Contents {
    std::unordered_map<Hash, Record, utils::h256_hash> blocks;  // records that read
    HashSet unreadable;                                         // "H" records that do not
    std::map<uint64_t, std::vector<Hash>> heightLists;
    std::map<uint64_t, std::vector<Hash>> indexLists;
    // Blocks named by the transactions' entries, with their indexes.
    std::unordered_map<Hash, uint64_t, utils::h256_hash> holders;
    // Stays 0 when the key is absent.
    uint64_t latestIndex = 0;
};

// Indexes without a block listed one by one in a repair's report, at most.
constexpr uint64_t c_indexesListed = 1 << 20;

// The holders a transaction's entry names: per block its hash, then its
// index in 16 hex digits.
void readHolders(const std::string& list, Contents& read) {
    constexpr std::size_t indexDigits = 16;
    // Each entry is 80 digits long. An entry whose index part does not parse is skipped, and a
    // hash met twice keeps its first index.
    for (std::size_t at = 0; at + c_hashDigits + indexDigits <= list.size();
         at += c_hashDigits + indexDigits) {
        uint64_t index = 0;
        if (utils::readHexUint64(list.substr(at + c_hashDigits, indexDigits), index))
            read.holders.emplace(Hash(list.substr(at, c_hashDigits)), index);
    }
}

Contents readContents(const db::DatabaseFace& store) {
    Contents read;
    store.forEach([&](std::string key, std::string value) {
        uint64_t number = 0;
        // Only a key of exactly 65 characters counts as a block record. A record that parses but
        // has no header is counted as unreadable.
        if (key.size() == 1 + c_hashDigits && key[0] == 'H') {
            const Hash hash(key.substr(1));
            BlockProto record;
            if (record.ParseFromString(value) && record.has_header())
                read.blocks[hash] = recordOf(Blockheader(record.header()));
            else
                read.unreadable.insert(hash);
        } else if (numberKey(key, 'h', number)) {
            read.heightLists[number] = hashList(value);
        } else if (numberKey(key, 'i', number)) {
            read.indexLists[number] = hashList(value);
        } else if (key.size() == 1 + c_hashDigits && key[0] == 't') {
            readHolders(value, read);
        } else if (key == ledger_keys::c_latestIndex) {
            utils::readHexUint64(value, read.latestIndex);
        }
        return true;
    });
    return read;
}

// The lists anew: the kept hashes in their old order, then the kept ones
// the old list lacked.
std::map<uint64_t, std::string> newLists(const std::map<uint64_t, std::vector<Hash>>& old,
                                         const std::map<uint64_t, std::vector<Hash>>& kept) {
    std::map<uint64_t, std::string> lists;
    // Only numbers that still have kept blocks get a list. Old order wins and duplicates are
    // dropped: old [A,B,C] with kept [C,A,D] gives A,C,D.
    for (const auto& [number, hashes] : kept) {
        std::string& list = lists[number];
        HashSet placed;
        const auto found = old.find(number);
        if (found != old.end())
            for (const auto& hash : found->second)
                if (std::find(hashes.begin(), hashes.end(), hash) != hashes.end() &&
                    placed.insert(hash).second)
                    list += hash.toString(false);
        for (const auto& hash : hashes)
            if (placed.insert(hash).second) list += hash.toString(false);
    }
    return lists;
}

// The set is already sorted, so the result is ascending and has no repeats.
std::vector<uint64_t> ascending(std::set<uint64_t> heights) {
    return std::vector<uint64_t>(heights.begin(), heights.end());
}

}  // namespace

std::string heightsText(const std::vector<uint64_t>& heights) {
    if (heights.empty()) return "none";
    std::string text;
    // Runs of consecutive numbers collapse into ranges: [1,2,3,7,9,10] gives "1-3, 7, 9-10".
    for (std::size_t i = 0; i < heights.size();) {
        std::size_t j = i;
        while (j + 1 < heights.size() && heights[j + 1] == heights[j] + 1) ++j;
        if (!text.empty()) text += ", ";
        text += std::to_string(heights[i]);
        if (j > i) text += "-" + std::to_string(heights[j]);
        i = j + 1;
    }
    return text;
}

std::string LedgerRepair::summary() const {
    std::string text = "lost " + std::to_string(lostRecords) + " records (heights " +
                       heightsText(lostHeights) + "; indexes " + heightsText(lostIndexes) + ")";
    if (droppedRecords != 0)
        text += ", removed " + std::to_string(droppedRecords) + " blocks above them (heights " +
                heightsText(droppedHeights) + ")";
    if (genesisRestored) text += ", wrote the genesis block again";
    text += "; kept " + std::to_string(kept) + " blocks, whole up to height " +
            std::to_string(headHeight) + " (index " + std::to_string(headIndex) + ")";
    if (lostRecords + droppedRecords != 0)
        text += "; started again, the node fetches the rest from its peers";
    return text;
}

LedgerRepair repairLedgerStore(const std::shared_ptr<Block>& genesis,
                               const db::DatabasePaths& paths) {
    // Both stores are repaired before the blocks store is opened; the extras store only when its
    // path exists.
    db::LevelDB::repair(paths.blocksPath());
    if (boost::filesystem::exists(paths.extrasPath())) db::LevelDB::repair(paths.extrasPath());
    db::LevelDB store(paths.blocksPath());
    Contents read = readContents(store);
    LedgerRepair repair;
    auto batch = store.createWriteBatch();

    const Hash genesisHash = genesis->header->getHash();
    // The genesis block is added to `read.blocks` so the walk can start from it. It is removed
    // from `unreadable` so that the later kill of lost records does not undo this insert in the
    // same batch.
    if (read.blocks.count(genesisHash) == 0) {
        batch->insert(ledger_keys::blockKey(genesisHash),
                      genesis->toProto(true)->SerializeAsString());
        read.blocks[genesisHash] = recordOf(*genesis->header);
        read.unreadable.erase(genesisHash);
        repair.genesisRestored = true;
    }

    // Kept: the genesis block and, index by index upwards, every block that
    // follows a kept parent.
    std::map<uint64_t, std::vector<Hash>> byIndex;
    // byIndex is ordered by index, so every parent (one index lower) is settled before its
    // children. Blocks of the same index cannot be each other's parents.
    for (const auto& [hash, record] : read.blocks) byIndex[record.index].push_back(hash);
    HashSet kept{genesisHash};
    std::map<uint64_t, std::vector<Hash>> keptByHeight, keptByIndex;
    const Hash* head = &genesisHash;
    for (const auto& [index, hashes] : byIndex) {
        for (const auto& hash : hashes) {
            const Record& block = read.blocks.at(hash);
            if (hash != genesisHash) {
                const auto parent = read.blocks.find(block.parent);
                // `parent` is dereferenced only when the parent is kept, and `kept` holds only
                // hashes from `read.blocks`, so the find has succeeded.
                if (kept.count(block.parent) == 0 || !follows(block, parent->second)) continue;
                kept.insert(hash);
            }
            keptByHeight[block.height].push_back(hash);
            keptByIndex[block.index].push_back(hash);
            // The same choice the ledger makes for its head: greatest index, then greater height;
            // a tie keeps the block met first. `head` points into byIndex, which no longer
            // changes.
            const Record& best = read.blocks.at(*head);
            if (block.index > best.index ||
                (block.index == best.index && block.height > best.height))
                head = &hash;
        }
    }

    // Lost: named by a list, a transaction's entry or a readable child, or
    // stored, but not readable.
    HashSet lost = read.unreadable;
    std::set<uint64_t> lostHeights, lostIndexes, droppedHeights;
    // A named hash without a readable record is lost. Index 0 means the naming gave no index (a
    // height list).
    const auto named = [&](const Hash& hash, uint64_t index) {
        if (read.blocks.count(hash) != 0) return;
        lost.insert(hash);
        if (index != 0) lostIndexes.insert(index);
    };
    for (const auto& [height, hashes] : read.heightLists)
        for (const auto& hash : hashes) {
            named(hash, 0);
            // The height is noted for any lost hash, whether it was missing or unreadable.
            if (lost.count(hash)) lostHeights.insert(height);
        }
    for (const auto& [index, hashes] : read.indexLists)
        for (const auto& hash : hashes) named(hash, index);
    for (const auto& [hash, index] : read.holders) named(hash, index);
    // Blocks of index 1 or below are skipped, so only parents of index 1 or more are named.
    for (const auto& [hash, record] : read.blocks)
        if (hash != genesisHash && record.index > 1) named(record.parent, record.index - 1);
    // Every index up to the highest one named has a block: where nothing of
    // one is left, at least one is lost. Counted for any top, listed up to
    // a bound; a latest index far above everything else named is not the
    // store's own.
    uint64_t topIndex = 0;
    if (!read.indexLists.empty()) topIndex = read.indexLists.rbegin()->first;
    if (!byIndex.empty()) topIndex = std::max(topIndex, byIndex.rbegin()->first);
    for (const auto& [hash, index] : read.holders) topIndex = std::max(topIndex, index);
    // Example: with everything else topping out at 100, a latest index of 5000 counts, but
    // 2,000,000 is ignored.
    if (read.latestIndex <= topIndex + c_indexesListed)
        topIndex = std::max(topIndex, read.latestIndex);
    std::set<uint64_t> present = lostIndexes;
    for (const auto& [index, hashes] : byIndex) present.insert(index);
    // `known` counts the indexes from 1 to the top that have a readable block or a named lost one.
    // With a top of 10 and present {1..7, 9}, known is 8 and emptyIndexes is 2 (indexes 8 and 10).
    const auto known =
        static_cast<uint64_t>(std::distance(present.lower_bound(1), present.upper_bound(topIndex)));
    const uint64_t emptyIndexes = topIndex - known;
    // The listing is bounded so that a huge top does not walk millions of indexes; the count above
    // still includes them.
    if (topIndex <= c_indexesListed)
        for (uint64_t index = 1; index <= topIndex; ++index)
            if (present.count(index) == 0) lostIndexes.insert(index);
    for (const auto& hash : lost) batch->kill(ledger_keys::blockKey(hash));
    // A dropped block is one that reads but does not descend from the genesis block through blocks
    // that follow their parents.
    for (const auto& [hash, record] : read.blocks) {
        if (kept.count(hash)) continue;
        ++repair.droppedRecords;
        droppedHeights.insert(record.height);
        batch->kill(ledger_keys::blockKey(hash));
    }
    // Each index with nothing left counts as one lost record.
    repair.lostRecords = lost.size() + static_cast<std::size_t>(emptyIndexes);
    repair.lostHeights = ascending(lostHeights);
    repair.lostIndexes = ascending(lostIndexes);
    repair.droppedHeights = ascending(droppedHeights);

    // Lists with no kept block are removed, and the rest are written anew.
    for (const auto& [height, hashes] : read.heightLists)
        if (keptByHeight.count(height) == 0) batch->kill(ledger_keys::heightKey(height));
    for (const auto& [index, hashes] : read.indexLists)
        if (keptByIndex.count(index) == 0) batch->kill(ledger_keys::indexKey(index));
    for (const auto& [height, list] : newLists(read.heightLists, keptByHeight))
        batch->insert(ledger_keys::heightKey(height), list);
    for (const auto& [index, list] : newLists(read.indexLists, keptByIndex))
        batch->insert(ledger_keys::indexKey(index), list);
    // `head` is at least the genesis block, so the latest keys always name a kept block.
    const Record& top = read.blocks.at(*head);
    batch->insert(ledger_keys::c_latestHeight, utils::uint64ToHex(top.height, false));
    batch->insert(ledger_keys::c_latestIndex, utils::uint64ToHex(top.index, false));
    store.commit(std::move(batch));

    // The genesis block is included in this count.
    repair.kept = kept.size();
    repair.headIndex = top.index;
    repair.headHeight = top.height;
    return repair;
}

}  // namespace dev::core
