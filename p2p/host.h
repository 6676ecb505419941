#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "p2p/block_queue.h"
#include "p2p/discovery/members.h"
#include "p2p/discovery/node_info.h"
#include "p2p/discovery/table.h"
#include "p2p/discovery/udp.h"
#include "p2p/handshake.h"
#include "p2p/message.h"
#include "p2p/rate_budget.h"
#include "p2p/session.h"
#include "utils/bounded_channel.h"
#include "utils/bytes.h"
#include "utils/channel.h"

namespace dev::core {
class Block;
class Blockheader;
class Transaction;
class Vote;
class Punish;
}  // namespace dev::core

namespace dev::crypto {
class KeyFace;
}

namespace dev::p2p {

// An item received from a peer, paired with the session it came from. A null
// session means "no session" (an item submitted over RPC); a session that
// has ended stays distinguishable from that, and sending to it does nothing.
template <typename T>
using SessionItem = std::pair<std::shared_ptr<Session>, T>;

using BlockChannel = utils::Channel<SessionItem<std::shared_ptr<core::Block>>>;
// The node's queue of blocks from peers: members' first.
using NewBlockQueue = BlockQueue;
using HeaderChannel = utils::Channel<SessionItem<std::shared_ptr<core::Blockheader>>>;
// Transactions come in streams and nothing waits on their hand-over: a
// bounded queue, so a receive loop does not wait for the consumer's thread
// to be scheduled for each one. A transaction that finds it full is dropped.
using TransactionChannel = utils::BoundedChannel<SessionItem<std::shared_ptr<core::Transaction>>>;
using VoteChannel = utils::Channel<SessionItem<std::shared_ptr<core::Vote>>>;
using PunishChannel = utils::Channel<SessionItem<std::shared_ptr<core::Punish>>>;

// A node's peer-to-peer endpoint: its own identity, the UDP discovery
// transport and table, the TCP acceptor and the I/O context on which all TCP
// work runs, the pending handshakes and established sessions, and the
// channels through which the node hands it packets to broadcast and receives
// what peers sent.
//
// Channels and their single consumers:
//   syncRequests   fed by the synchroniser    popped by the sync-request sender
//   newBlocks, blockInvs, newTxs, newVotes, newPunishes
//                  fed by the node object      popped by one broadcaster each
//   nodeTableEvents fed by the table           popped by the event drain
//   requestSyncs, responseSyncs, syncBlocks
//                  fed by the dispatch loops   popped by the synchroniser
//   the borrowed newBlock, blockInv, getBlock, vote, punish
//                  fed by the dispatch loops   popped by the node object
//   the borrowed tx fed by the receive loops   popped by the node object
//
// Threads, all owned by the host and joined when it is destroyed:
//   the I/O thread runs `ioContext` in its main fiber, and two fibers per
//     session: the receive loop pops the session's frames, hands each
//     transaction to `tx` without waiting (dropped when the queue is full)
//     and queues every other packet in the session's inbox; the dispatch loop
//     pops the inbox and pushes into the channels above, waiting for their
//     consumers (a block: its header screened first, then room in its lane
//     of `newBlock`, then its body read). Nothing of a session closed as
//     hostile is handed on. So a receive loop never waits on a consumer, blocks and sync
//     packets never queue behind transactions, and a busy consumer holds
//     back only the sessions whose packets wait for it. An inbox past its
//     bound stops its session's reading (see c_maxInboxBytes). Ended by
//     stop_network or destruction.
//   the datagram handler pops udp.receiveChannel; ends when it is closed.
//   the sync-request sender and five broadcasters pop their channels and
//     call tcpBroadcast; each ends when its channel is closed.
//   the event drain pops nodeTableEvents; ends when it is closed.
//   the connect loop dials a peer every 3 s, or 100 ms after a pass that
//     dialled one (so at once at the start), a dial not answered within 3 s
//     given up; a node dialled is dialled again after a minute, a boot node
//     or member after 5 s; ends on the stop flag.
//
// Locks: `sessionsMutex` guards `sessions` and the list of live sessions;
// `handshakesMutex` guards `handshakes` and every pending handshake's
// `remote`. Lock order: handshakes, then sessions. Neither is held across a
// channel push. Any reader of `sessions` outside the host holds
// sessionsMutex.
//
// Must be owned by a shared pointer. Call stop_network() before releasing the
// last reference, and release every Session reference before the host dies.
class Host : public HandshakeHost, public std::enable_shared_from_this<Host> {
public:
    static constexpr int c_idealPeers = 11;
    // Inbound connections are taken while at most c_idealPeers * c_stretch
    // sessions run; past that, only a boot node or member, in the place of
    // a stranger's session (strangerToClose).
    static constexpr int c_stretch = 2;
    // Inbound connections still in their handshake, beside the sessions;
    // when full, the oldest one still waiting for its AUTH makes room.
    static constexpr size_t c_maxPendingInbound = 64;
    // Bytes queued to all sessions together; past it the session with the
    // longest queue is closed.
    static constexpr size_t c_maxQueuedBytesAll = 128 * 1024 * 1024;
    // Bytes of received packets waiting in a session's inbox, and in all
    // inboxes together, past which the session stops reading until its own
    // have gone down to half (or gone). A packet counts its length and
    // c_inboxPacketCost. Beyond the bound an inbox takes at most what the
    // read under way brings (Session::c_maxReadBuffer).
    static constexpr size_t c_maxInboxBytes = 8 * 1024 * 1024;
    static constexpr size_t c_maxInboxBytesAll = 32 * 1024 * 1024;
    static constexpr size_t c_inboxPacketCost = 128;

    // Binds and listens on the TCP port (throws BindError when it cannot)
    // and builds the discovery table.
    Host(const utils::bytes<64>& id, const std::vector<std::string>& bootNodes, uint16_t tcpPort,
         uint16_t udpPort, crypto::KeyFace* key, NewBlockQueue* newBlock, HeaderChannel* blockInv,
         HeaderChannel* getBlock, TransactionChannel* tx, VoteChannel* vote, PunishChannel* punish,
         std::atomic<bool>* stop);
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    ~Host() override;

    // The network's members (the genesis voters). With the boot nodes they
    // are kept in the discovery table against newcomers and let into full
    // session slots. Call before start_network; none by default.
    void setMembers(Members members) { m_members = std::move(members); }
    // What a received block's header, read ahead of its body, says of it:
    // take it (its body is read and queued), drop it, or drop it as one that
    // proves its sender hostile (a strike).
    enum class BlockVerdict { Take, Drop, Hostile };
    // Judges a NewBlock packet by its header and whether its session is a
    // member's, before its body is read. Called on the I/O thread: it must
    // be quick and never wait.
    using BlockScreen =
        std::function<BlockVerdict(const core::Blockheader& header, bool fromMember)>;
    // None by default: every block is read and queued. Call before
    // start_network.
    void setBlockScreen(BlockScreen screen) { m_blockScreen = std::move(screen); }
    // Blocks that prove their sender hostile before its session is closed as
    // hostile: c_hostileBlocksBeforeClose of its own, but only one once its
    // address has had c_hostileAddressBurst lately (one more every
    // c_hostileAddressRefill): a peer that redials under fresh ids gets one
    // each, while honest nodes behind the same address never count.
    static constexpr unsigned c_hostileBlocksBeforeClose = 4;
    static constexpr double c_hostileAddressBurst = 16;
    static constexpr std::chrono::seconds c_hostileAddressRefill{10};
    // Counts one hostile block of the session, and closes the session as
    // hostile once it or its address has had its share; true then. Any
    // thread.
    bool strike(const std::shared_ptr<Session>& session);
    // The frame deadline of every session (Session::c_frameDeadline by
    // default). Call before start_network.
    void setFrameDeadline(std::chrono::milliseconds deadline) { m_frameDeadline = deadline; }
    // Opens the UDP socket and starts every thread of the host; throws
    // BindError, having started nothing, when the UDP port cannot be had.
    // Once.
    void start_network();
    // Sets the stop flag, stops the I/O context and waits for the I/O thread
    // (unless called on it). Sessions stay registered but no longer move.
    void stop_network();
    // Waits until every session has written what was queued for it (or
    // ended), at most `limit`: what the node passed on before it stops
    // leaves with it. Not on the I/O thread.
    void flushSends(std::chrono::milliseconds limit);
    // The own enode URL.
    std::string enode() const override { return self->enode; }
    utils::bytes<64> ownId() const override { return self->id; }
    std::mutex& handshakesMutex() override { return m_handshakesMutex; }
    const crypto::KeyFace& nodeKey() const override { return *m_key; }
    bool spendClaim(const std::string& address) override;
    void strikeClaim(const std::string& address) override;

    // Connections (host_connect.cpp).
    void runAcceptor();
    void connectLoop();
    std::pair<int, int> nodeToChange();
    std::shared_ptr<Node> nodeToConnect(int bucket);
    std::vector<std::shared_ptr<Session>> outboundSessions();
    void connect(const std::shared_ptr<Node>& node);
    bool duplicate_connect(const std::shared_ptr<Node>& node);
    bool isHandshaking(const utils::bytes<64>& id);
    std::optional<std::weak_ptr<Session>> peerSession(const utils::bytes<64>& id);
    bool havePeerSession(const utils::bytes<64>& id) { return peerSession(id).has_value(); }
    void onHandshakeCompleted(const utils::bytes<64>& id) override;
    bool admits(const utils::bytes<64>& id, std::chrono::steady_clock::time_point opened) override;
    void startPeerSession(const NodeInfo& remote, const std::shared_ptr<TCPSocket>& socket,
                          bool outbound) override;
    unsigned egressPeerCount() const;
    unsigned ingressPeerCount() const;
    unsigned peerCount() const;
    // The node ids (hex) of the peers with a session now.
    std::vector<std::string> peerIds() const;

    // Send-queue bytes of all sessions together (I/O thread). A session that
    // would take the node past c_maxQueuedBytesAll makes the host close the
    // session with the longest queue; true when the bytes may be queued.
    bool reserveQueued(size_t bytes);
    void releaseQueued(size_t bytes) { m_queuedBytes.fetch_sub(bytes); }
    size_t queuedBytes() const { return m_queuedBytes.load(); }
    // Bytes waiting in all sessions' inboxes, as c_maxInboxBytesAll counts them.
    size_t inboxBytes() const { return m_inboxBytes.load(); }
    // Gives the heap's free memory back to the system about a second from
    // now, at most once a second (an ended session's buffers, a large read
    // buffer let go). I/O thread only.
    void scheduleTrim();

    // Sessions (host_dispatch.cpp).
    void onHandshakeSucceed(const std::shared_ptr<Session>& session);
    void onSessionDisconnect(const Session* session);
    // Sends one packet to every session; `from` becomes the own enode URL.
    void tcpBroadcast(MessageInterface* message);
    // Sends one packet to one session; nothing for a null or ended session.
    void tcpSend(Session* session, MessageInterface* message) const;

    // Discovery (host_discovery.cpp). A Findnode or Neighbors packet from an
    // endpoint that has not answered a Ping of this node lately draws no
    // answer and no Ping to the nodes it lists, only a Ping to the endpoint
    // (see EndpointProofs); a Neighbors packet that answers no Findnode of
    // this node is dropped. What one endpoint draws (Pongs, Neighbors,
    // challenges) is bounded in bytes: c_answerBytesPerSecond, at most
    // c_answerBurstBytes at once, about one Neighbors answer every three
    // seconds, so that a forged source cannot aim more at an endpoint than
    // that. An honest node asks every 5 s.
    static constexpr double c_answerBytesPerSecond = 1024;
    static constexpr double c_answerBurstBytes = 4096;
    static constexpr std::size_t c_answerEndpoints = 4096;
    void handle_udp_conn();
    void handle_udp_package(const std::pair<std::shared_ptr<uint8_t[]>, int>& packet,
                            const std::string& ip, uint16_t port);

    std::unique_ptr<Table> table;
    std::unique_ptr<NodeInfo> self;
    UDP udp;
    std::atomic<int32_t> tcpPort;

    utils::Channel<std::pair<std::shared_ptr<core::Blockheader>, bool>> syncRequests;
    utils::Channel<std::shared_ptr<core::Block>> newBlocks;
    utils::Channel<std::shared_ptr<core::Blockheader>> blockInvs;
    utils::Channel<std::shared_ptr<core::Transaction>> newTxs;
    utils::Channel<std::shared_ptr<core::Vote>> newVotes;
    utils::Channel<std::shared_ptr<core::Punish>> newPunishes;
    utils::Channel<NodeTableEvent> nodeTableEvents;
    NewBlockQueue* newBlock;
    TransactionChannel* tx;
    VoteChannel* vote;
    PunishChannel* punish;
    utils::Channel<SessionItem<RequestSyncMsg>> requestSyncs;
    utils::Channel<SessionItem<ResponseSyncMsg>> responseSyncs;
    HeaderChannel* blockInv;
    HeaderChannel* getBlock;
    BlockChannel syncBlocks;
    std::atomic<bool>* stop;

    // Node id (lowercase hex) -> session. Guarded by sessionsMutex.
    std::unordered_map<std::string, std::weak_ptr<Session>> sessions;
    mutable std::mutex sessionsMutex;
    // Pending handshakes, oldest first. Guarded by handshakesMutex().
    std::list<std::weak_ptr<Handshake>> handshakes;

private:
    void onBroadcastLoop();
    void onSyncLoop();
    void onNodeTableEvent();
    void runConnectLoop();
    struct Inbox;
    void receiveLoop(std::shared_ptr<Session> session);
    void dispatchLoop(std::shared_ptr<Session> session, std::shared_ptr<Inbox> inbox);
    // Hands one NewTransaction packet to `tx` unless the queue is full.
    void offerTransaction(const std::shared_ptr<Session>& session, const uint8_t* data,
                          int32_t size);
    // Reads a NewBlock packet's header ahead of its body, screens it, and
    // queues the block once its lane has room; waits for that room.
    void handOnBlock(const std::shared_ptr<Session>& session, const uint8_t* data, int32_t size);
    // Pushes the content of one packet that is not a transaction into its
    // channel; waits for the consumer.
    void handOn(const std::shared_ptr<Session>& session, int32_t type, const uint8_t* data,
                int32_t size);
    void ioThreadMain();
    void pumpFibers();
    // Every session alive, also one replaced in `sessions` by a newer one of
    // the same node. Caller holds sessionsMutex.
    size_t liveSessionCount();
    // More sessions than c_idealPeers * c_stretch, not counting those
    // already ending: the slots are full. Caller holds sessionsMutex.
    bool slotsFull();
    // The session to close so that a boot node or member gets a slot: one
    // of neither, accepted rather than dialled, the one whose last frame is
    // oldest; null when there is none. Caller holds sessionsMutex; I/O
    // thread.
    std::shared_ptr<Session> strangerToClose();
    void pruneHandshakes();
    // Records the sender of a Ping or Pong in the table.
    void record(const std::shared_ptr<Node>& node);
    // Pings an unproven endpoint that asked, when the pace allows.
    void challenge(const std::string& ip, uint16_t port, EndpointProofs::Clock::time_point now);
    // Sends a datagram drawn by one received from the endpoint (a Pong, a
    // Neighbors packet, a challenge) when its answer budget allows.
    void answer(const SerializedMessage& packet, const std::string& ip, uint16_t port,
                EndpointProofs::Clock::time_point now);
    // Makes room among the pending inbound handshakes. Caller holds
    // handshakesMutex; I/O thread.
    void dropOldestPendingInbound();
    // Whether a new connection of the peer of `existing`, whose id its
    // handshake proved, replaces it. Two dials crossing each other keep the
    // one dialled by the node with the smaller id, a rule both nodes apply
    // alike; any later connection is the same node back (it restarted, or
    // its end of the old one is gone) and replaces the old one.
    bool replaces(const Session& existing, bool outbound,
                  std::chrono::steady_clock::time_point opened) const;
    // The working session of a node, if any. Caller holds sessionsMutex.
    std::shared_ptr<Session> workingSession(const std::string& key);
    // Lets the connect loop dial a node again at its next pass.
    void allowRedial(const utils::bytes<64>& id);
    void joinThreads();

    crypto::KeyFace* m_key;
    // Handshake claims checked per peer address: every claim costs a
    // signature and a verification. An address may have c_claimsPerSecond
    // checked, c_claimBurst at once, and a claim that did not prove its id
    // costs c_falseClaimCost more: an address that keeps lying has about
    // three claims a second checked, and one that lies now and then still
    // leaves room for the honest nodes behind the same address (all of a
    // loopback network).
    static constexpr double c_claimsPerSecond = 16;
    static constexpr double c_claimBurst = 64;
    static constexpr double c_falseClaimCost = 4;
    static constexpr std::size_t c_claimAddresses = 4096;
    RateBudget<std::string> m_claims{c_claimsPerSecond, c_claimBurst, c_claimAddresses};
    // Answer bytes per UDP endpoint (EndpointProofs::keyOf); datagram handler.
    RateBudget<uint64_t> m_answers{c_answerBytesPerSecond, c_answerBurstBytes, c_answerEndpoints};
    // Hostile blocks per peer address (the session's own, not its claim).
    static constexpr std::size_t c_hostileAddresses = 4096;
    RateBudget<std::string> m_hostileAddresses{
        1.0 / std::chrono::duration<double>(c_hostileAddressRefill).count(), c_hostileAddressBurst,
        c_hostileAddresses};
    BlockScreen m_blockScreen;  // set before start_network, then only read
    Members m_members;          // set before start_network, then only read
    std::chrono::milliseconds m_frameDeadline = Session::c_frameDeadline;
    boost::asio::io_context m_ioContext;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_acceptRetry;
    boost::asio::steady_timer m_fiberPump;
    boost::asio::steady_timer m_trim;
    bool m_trimPending = false;  // I/O thread
    std::atomic<size_t> m_queuedBytes{0};
    std::atomic<size_t> m_inboxBytes{0};  // changed on the I/O thread only
    bool m_accepting = false;             // I/O thread (and start_network before it runs)

    std::mutex m_handshakesMutex;
    std::vector<std::weak_ptr<Session>> m_liveSessions;  // guarded by sessionsMutex

    std::atomic<bool> m_stopping{false};  // set once the host is being stopped
    std::atomic<int> m_receiveLoops{0};   // receive and dispatch fibers not yet ended
    std::mutex m_waitMutex;               // with m_wake: the connect loop's pause
    std::condition_variable m_wake;
    std::mutex m_stopMutex;  // serialises stop_network
    std::thread m_ioThread;
    std::vector<std::thread> m_threads;
    bool m_started = false;
};

}  // namespace dev::p2p
