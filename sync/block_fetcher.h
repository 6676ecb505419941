#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "chain/block.h"
#include "consensus/sync_status.h"
#include "p2p/discovery/node_info.h"
#include "p2p/host.h"
#include "utils/channel.h"

namespace dev::core {

class Blockchain;

// Brings a node that has fallen behind back to its peers' chain, and serves
// the same exchange to other nodes.
//
// A round: the blockchain pushes a trigger (a block arrived whose parent is
// missing, or the engine found the node behind the clock for a round) and
// the node enters state Syncing. It then looks for the last block it shares
// with its peers: it broadcasts a pre-request with its head (or, for a
// missing parent below the head, with the head chain's block at that
// parent's index, so that the stream brings the missing sibling) and, when
// no peer holds that, with its ancestors 1, 3, 7, 15, ... blocks further
// down, until some peer answers with its latest index. A peer
// answers only for a block it holds, so the packets are those of a plain
// round and any peer can serve it. When the head's chain lacks a block below
// its tip (a record that is missing or cannot be read), the search starts
// below that hole. Once a block is shared, the answers are collected for one
// second and the node sends a request with that block's header to the peer
// it chose; that peer streams its blocks from its index on, forks included,
// and those go into the node's new-block channel like any block from a
// peer. The round ends in state Synced when peers answered and none
// is ahead (they confirm the node's chain), and in Unsynced once the ledger
// reached the chosen peer's index or stored nothing new for two seconds, or
// when no peer answered even when asked again: silence proves nothing, so
// the sealing engine keeps the node behind (and asks again) until it is in
// step with the clock or a round confirms it. Every node answers pre-requests
// and serves streams whatever its own state, so that nodes that all stopped
// together confirm each other.
//
// The first round that peers answer after the node started compares heads
// with every peer in the same way: it walks down until each has answered.
// A member or boot node whose session opened after that round asked the
// others gets such a round of its own, once: a restart's sessions open one
// by one.
//
// A peer whose head beats this node's by the head rule (a block of its that
// the node could not take: its parent missing, or named for another sealer
// by rounds of another branch) is chased: the round walks down the chain
// past the peers that hold the node's own head until that peer answers, at
// the last block the two share, and streams its branch from there. So two
// branches meet again whatever restarts came between, even when a peer on
// the node's own branch answers first.
//
// The request for blocks goes to the chosen peer alone, which streams them
// as fast as its session writes them (its send queue bounded), so that a
// node far behind gets many blocks a round trip and no peer sends the same
// blocks as another. A round that brought blocks is followed by another at
// once, which confirms the node's chain or brings the rest.
//
// Answers from a peer are taken only when their `from` names the peer of the
// session they came on, and are sent on that session, so no peer can point a
// stream at a third node or fill the response table with made-up entries.
// An answer whose index lies past the highest height the slot clock allows
// is a lie and is ignored. A round whose chosen peer's session ends (the
// node object closes a session that streams blocks no honest node sends)
// stops waiting for that peer's index at once.
//
// Threads, all owned here and ended by stop() (or the destructor):
// - the fiber thread runs a fiber scheduler of its own with four fibers:
//   the trigger loop (pops the blockchain's syncTrigger), the serving loop
//   (pops Host.requestSyncs; each block stream runs in a fiber of its own and
//   pauses with the fiber sleep), the collecting loop (pops
//   Host.responseSyncs) and the comparing loop (pushes a trigger when a
//   peer's head was not compared yet; ends on the stop flag);
// - the forwarding thread pops Host.syncBlocks, checks each block's item
//   seals (Blockchain::checkSealsAhead) while the node stores the one
//   before, and pushes it into the node's new-block channel;
// - the round thread, one per round: the search for a shared block, the
//   collection window, the request and the watch over the stream.
// stop() sets the stop flag and closes the four channels popped here; the
// forwarding thread's push into the node's new-block channel ends when the
// node closes that channel (or its loop takes the block).
//
// Locking: `m_mutex` guards the response table, `collecting` and the peers
// compared; it is never held across a channel operation or a fiber switch.
// The sync state and the stop flag are the node's atomics.
class BlockFetcher {
public:
    using SyncRequestChannel = utils::Channel<p2p::SessionItem<p2p::RequestSyncMsg>>;
    using SyncResponseChannel = utils::Channel<p2p::SessionItem<p2p::ResponseSyncMsg>>;

    // Nothing is owned but the share of the host; every pointer must outlive
    // the fetcher.
    BlockFetcher(Blockchain* blockchain, std::atomic<int>* syncStatus,
                 std::shared_ptr<p2p::Host> host, SyncRequestChannel* requestSyncs,
                 SyncResponseChannel* responseSyncs, p2p::BlockChannel* syncBlocks,
                 p2p::NewBlockQueue* clientNewBlock, const p2p::NodeInfo* self,
                 std::atomic<bool>* stop);
    ~BlockFetcher();
    BlockFetcher(const BlockFetcher&) = delete;
    BlockFetcher& operator=(const BlockFetcher&) = delete;

    // Starts the fiber thread and the forwarding thread; once.
    void start();
    void syncLoop();
    // Sets the stop flag, closes the channels popped here and waits until
    // every thread of the fetcher ended.
    void stop();

    // How long a stream waits for its session's send queue to drain below
    // c_streamQueued before it looks again.
    static constexpr std::chrono::milliseconds c_streamPause{20};
    // The window in which pre-request answers are collected, from the first.
    static constexpr std::chrono::milliseconds c_collectWindow{1000};
    // How long a pre-request waits for a first answer before the search
    // steps further down the chain.
    static constexpr std::chrono::milliseconds c_probeWait{500};
    // How far below where it starts a round looks for a missing block that
    // the ledger did not know of: each step reads a whole record. Holes
    // deeper down were found when the ledger read the chain.
    static constexpr std::size_t c_holeScanDepth = 64;
    // Rounds asked again, each after twice the wait before, when no peer
    // answered at all.
    static constexpr std::size_t c_unansweredRetries = 3;
    // A stream that brings nothing new for this long is over.
    static constexpr std::chrono::milliseconds c_streamIdle{2000};
    // Answers kept per round; one per peer is all a round needs.
    static constexpr std::size_t c_maxResponses = 1024;

    // Bytes a block stream lets wait in its session's send queue before it
    // pauses.
    static constexpr std::size_t c_streamQueued = 8 * 1024 * 1024;
    // How long a round waits for a first session of the node.
    static constexpr std::chrono::milliseconds c_sessionWait{3000};
    // Rounds run at once after one that brought blocks.
    static constexpr std::size_t c_followUpRounds = 3;

    // True when the packet's `from` is an enode URL of the peer with id
    // `peer` (the session's remote id); false for the zero id.
    static bool fromNamesPeer(const std::string& from, const utils::bytes<64>& peer);

    // The peer sent a block of the given index and height that beats this
    // node's head by the head rule and that the node could not take: the
    // next round follows that peer's branch. Starts a round. Any thread.
    void chase(const utils::bytes<64>& peer, uint64_t index, uint64_t height);

private:
    void fiberThreadMain();
    void triggerLoop();
    void servingLoop();
    void collectingLoop();
    void forwardingLoop();
    void serveStream(std::shared_ptr<p2p::Session> session, uint64_t fromIndex);
    // Rounds from a trigger of the given index, then from the lowest one
    // that came meanwhile; runs on the round thread.
    void runRounds(uint64_t index);
    // One round after a trigger of the given index; true when its stream
    // brought blocks.
    bool countDown(uint64_t triggerIndex);
    // Starts a round while a peer with a session has not had its head
    // compared: the sessions of a restart open one by one, and the start's
    // round may have asked only the first. Runs as a fiber; ends on the stop
    // flag.
    void comparingLoop();
    // Whether the peer (node id, hex) is one whose head is compared once
    // after the start: a member or a boot node.
    bool comparedOnce(const std::string& peer) const;
    // Whether a member or boot node with a session is not in m_compared.
    bool peerNotCompared();
    // Broadcasts a pre-request with the header and collects the answers:
    // peer id (hex) -> its latest index. Empty when nobody answered.
    std::vector<std::pair<std::string, uint64_t>> probe(const std::shared_ptr<Blockheader>& header);
    // Sleeps up to `d`; false when stopped meanwhile.
    bool sleepUnlessStopped(std::chrono::milliseconds d);
    bool stopping() const { return m_stop->load(); }

    Blockchain* m_blockchain;
    std::atomic<int>* m_syncStatus;
    std::shared_ptr<p2p::Host> m_host;
    SyncRequestChannel* m_requestSyncs;
    SyncResponseChannel* m_responseSyncs;
    p2p::BlockChannel* m_syncBlocks;
    p2p::NewBlockQueue* m_clientNewBlock;
    const p2p::NodeInfo* m_self;
    // Peer node id (hex) -> the latest index it advertised. Guarded by m_mutex.
    std::unordered_map<std::string, uint64_t> m_responses;
    std::atomic<bool>* m_stop;
    bool m_collecting = false;  // guarded by m_mutex
    // The peer being chased and the head it showed; guarded by m_mutex.
    struct Chase {
        std::string peer;  // node id, hex; empty for none
        uint64_t index = 0;
        uint64_t height = 0;
    };
    Chase m_chase;
    // The members and boot nodes (node id, hex) asked in a round since this
    // node started: their heads were compared with its own. A member or boot node whose
    // session opens later gets a round of its own, once. Guarded by m_mutex.
    std::set<std::string> m_compared;
    std::mutex m_mutex;

    // Wakes the round thread's sleeps on stop().
    std::mutex m_waitMutex;
    std::condition_variable m_wake;
    static constexpr uint64_t c_noTrigger = UINT64_MAX;
    // Guards m_roundRunning and m_pendingTrigger; never held across a
    // channel operation or a fiber switch.
    std::mutex m_triggerMutex;
    bool m_roundRunning = false;
    // The lowest index a trigger asked for during the running round.
    uint64_t m_pendingTrigger = c_noTrigger;
    // Set by the collecting loop on an answer; guarded by m_waitMutex.
    bool m_answered = false;
    std::mutex m_threadsMutex;  // guards m_roundThread and m_started
    std::thread m_roundThread;
    std::thread m_fiberThread;
    std::thread m_forwardingThread;
    bool m_started = false;
};

}  // namespace dev::core
