#pragma once

// One node's chain core as the node object would wire it: a blockchain (on
// the in-memory store unless told otherwise) with its channels, sync state
// and stop flag, and consumers on the new-vote and sync-trigger channels so
// the engine never blocks.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "consensus/blockchain.h"
#include "consensus/slot_clock.h"
#include "consensus/sync_status.h"
#include "test/support/chain_fixture.h"

namespace dev::core::test {

struct ChainNode {
    ChainNode(const std::shared_ptr<Block>& genesis, KeyPtr nodeKey, uint32_t blockTxLimit = 16,
              int slotSeconds = 1, const boost::filesystem::path& dataDir = "",
              db::DatabaseKind kind = db::DatabaseKind::MemoryDB)
        : ChainNode(genesis, std::move(nodeKey), nullptr, blockTxLimit, slotSeconds, dataDir,
                    kind) {}
    // On the given slot clock; the system clock when it is null.
    ChainNode(const std::shared_ptr<Block>& genesis, KeyPtr nodeKey,
              std::shared_ptr<SlotClock> clock, uint32_t blockTxLimit = 16, int slotSeconds = 1,
              const boost::filesystem::path& dataDir = "",
              db::DatabaseKind kind = db::DatabaseKind::MemoryDB)
        : key(std::move(nodeKey)) {
        chain = std::make_unique<Blockchain>(genesis, key.get(), blockTxLimit, dataDir, kind,
                                             &propose, &newVote, slotSeconds, &sync, key.get(),
                                             &stop, std::move(clock));
        voteDrain = std::make_unique<ChannelDrain<bool>>(&newVote, [this](bool) { ++votes; });
        syncDrain = std::make_unique<ChannelDrain<uint64_t>>(
            chain->getSyncTrigger(), [this](uint64_t index) {
                std::lock_guard<std::mutex> lock(mutex);
                syncTriggers.push_back(index);
            });
    }
    ~ChainNode() {
        // Closes the engine's channels and syncTrigger, which ends the drains.
        chain->stop();
        voteDrain.reset();
        syncDrain.reset();
        proposeDrain.reset();
    }

    std::vector<uint64_t> triggers() {
        std::lock_guard<std::mutex> lock(mutex);
        return syncTriggers;
    }

    Ledger* ledger() { return chain->getLedger(); }
    SealEngine* engine() { return chain->getSealEngine(); }

    KeyPtr key;
    utils::Channel<uint64_t> propose{};
    utils::Channel<bool> newVote{};
    std::atomic<int> sync{SyncStatus::Synced};
    std::atomic<bool> stop{false};
    std::atomic<int> votes{0};
    std::unique_ptr<Blockchain> chain;
    std::unique_ptr<ChannelDrain<bool>> voteDrain;
    std::unique_ptr<ChannelDrain<uint64_t>> syncDrain;
    std::unique_ptr<ChannelDrain<uint64_t>> proposeDrain;
    std::mutex mutex;
    std::vector<uint64_t> syncTriggers;
};

}  // namespace dev::core::test
