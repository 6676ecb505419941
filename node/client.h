#pragma once

#include <atomic>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chain/block.h"
#include "chain/genesis.h"
#include "consensus/blockchain.h"
#include "consensus/sync_status.h"
#include "crypto/key_face.h"
#include "crypto/keystore.h"
#include "db/db_factory.h"
#include "p2p/host.h"
#include "pool/pending_relay.h"
#include "rpc/oru_node_face.h"
#include "sync/block_fetcher.h"
#include "utils/channel.h"
#include "utils/options/flag.h"

namespace dev::rpc {
class RpcServer;
}

namespace dev::core {

// One complete node: key store, peer-to-peer host, blockchain (ledger,
// sealing engine, pools), block synchroniser and, when asked, the JSON-RPC
// endpoint. It owns the rendezvous channels through which the host and the
// engine hand it work, and runs eight loops, one per channel:
//   newBlock  store a block from a peer or a sync stream, members' first,
//             relay it while fresh, check for a double proposal when it is
//             refused, and have the host strike a session for each block no
//             honest node sends (the host screens each block's header
//             before its body is read, with the blockchain's screenHeader);
//   blockInv  ask the announcing peer for a block the ledger lacks and
//             the new-block loop is not checking already;
//   getBlock  answer a block request with the block;
//   tx, vote, punish  fill the pools (what a peer sent is not passed on;
//             a transaction with no session is taken as submitted here;
//             only members' votes are taken);
//   propose   propose and store a block at the given height, send it to
//             every peer and announce it;
//   newVote   create, broadcast and pool a vote while in sync, when this
//             node is a member.
//
// Threads: the eight loops are std::threads owned by the node; each pops its
// channel and ends when the channel is closed. stop() (also run by the
// destructor) sets the stop flag, closes the channels, stops the RPC server,
// the blockchain, the synchroniser and the host, and joins every thread, so
// a node can be built and destroyed inside a process. Nothing here stops a
// running node by itself.
//
// The members named as the channels and settings are read by the RPC methods
// and the status report; they never change after construction, and what they
// point to says its own thread rules. Construct, start and stop from one
// thread. Must be owned by a shared pointer when HTTP is on.
class Client : public std::enable_shared_from_this<Client> {
public:
    using BlockPtr = std::shared_ptr<Block>;

    // Builds the node: key store, host (binds the TCP port; throws
    // p2p::BindError when it cannot), genesis block, blockchain (opens the
    // stores; throws db::DatabaseError when it cannot), synchroniser.
    // The key is not owned and must outlive the node.
    Client(uint16_t tcpPort, uint16_t udpPort, bool http, std::string httpAddr, uint16_t httpPort,
           crypto::KeyFace* key, const boost::filesystem::path& keystorePath,
           const boost::filesystem::path& dataDir, const Genesis& genesis, db::DatabaseKind kind,
           uint32_t blockTxLimit = utils::blockTxLimit);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Starts host, consensus loop, the eight loops, the synchroniser and the
    // RPC server when HTTP is on. Throws p2p::BindError when the UDP port
    // cannot be had, before anything else started, and when the JSON-RPC
    // port cannot be listened on, after the rest started (stop() or the
    // destructor ends it). With wait, returns only once the stop flag is
    // set. Once.
    void start_network(bool wait);
    // Ends every thread of the node; idempotent.
    void stop();

    using Submission = rpc::OruNodeFace::Submission;
    // A transaction a client submitted to this node: the pool takes it, the
    // journal writes it down (on a disk store), then it goes to every open
    // session at once, whatever its second, so that more than one node
    // holds it by the time its hash is answered; with no session open it
    // waits for the first one. One the chain holds already is answered as
    // Sealed and neither pooled nor sent. Runs on the caller's thread (the
    // RPC worker): no hand-over to wait for, and the caller's own pace is
    // the backpressure. Refused once stopping, and StoreUnwritable while the
    // ledger's writes are stopped.
    Submission submitTransaction(const std::shared_ptr<Transaction>& transaction);

    // Proposes, stores and announces one block; nothing while the ledger's
    // writes are stopped.
    void proposeNewBlock(uint64_t height) const;
    // Builds, pools and broadcasts a punishment when the ledger holds two
    // blocks at the height that the same proposer sealed.
    void punishCheck(uint64_t height) const;
    // Blocks that prove their sender hostile (see provesHostile) after
    // which its session is closed (fewer once its address has sent many).
    static constexpr unsigned c_hostileBlocksBeforeClose = p2p::Host::c_hostileBlocksBeforeClose;

    // Stores a block from a peer or a sync stream; when it is refused,
    // checks for a double proposal. True when stored; `why`, when given,
    // gets the reason of a refusal.
    bool handleNewBlock(const BlockPtr& block, BlockCheck* why = nullptr) const;
    // Stores a block this node proposed, sends it to every peer and announces
    // it. True when stored.
    bool storageAndBroadcastBlock(const BlockPtr& block) const;
    // A stored block of at least this many transactions gives the heap's
    // free memory back to the system, at most once in c_heapReleaseGap.
    static constexpr std::size_t c_largeBlockTransactions = 1024;
    static constexpr std::chrono::seconds c_heapReleaseGap{10};

    // A punishment whose evidence holds two different block hashes, both
    // signed by the suspect.
    static bool punishEvidenceHolds(const Punish& punish, crypto::KeyFace* key);

    // Channels first: the host, engine and synchroniser push into them, so
    // they outlive everything that does.
    utils::Channel<uint64_t> propose;
    utils::Channel<bool> newVote;
    p2p::NewBlockQueue newBlock;
    p2p::HeaderChannel blockInv;
    p2p::HeaderChannel getBlock;
    p2p::TransactionChannel tx;
    p2p::VoteChannel vote;
    p2p::PunishChannel punish;

    std::atomic<int> syncStatus{SyncStatus::Synced};
    std::atomic<bool> stopFlag{false};
    crypto::Keystore keystore;
    crypto::KeyFace* key;  // the key store's key, not owned
    bool http;
    std::string httpAddr;
    uint16_t httpPort;
    std::shared_ptr<p2p::Host> host;
    std::unique_ptr<Blockchain> blockchain;
    std::unique_ptr<BlockFetcher> fetcher;
    std::unique_ptr<rpc::RpcServer> rpcServer;

private:
    static void afterStored(const Block& block);
    void handlePackageLoop();
    void proposeNewBlockLoop();
    void generateNewVoteLoop();
    void newBlockLoop();
    void blockInvLoop();
    void getBlockLoop();
    void txLoop();
    void voteLoop();
    void punishLoop();
    // Pushes into one of the host's broadcast channels unless it is closed.
    template <typename T>
    void hand(utils::Channel<T>& channel, const T& item) const;
    void closeChannels();
    // Whether the new-block loop is checking the block of this hash now.
    bool storingNow(const utils::bytes<32>& hash) const;
    // Marks the block the new-block loop checks, while it exists.
    class StoringNow {
    public:
        StoringNow(const Client& client, const utils::bytes<32>& hash);
        ~StoringNow();
        StoringNow(const StoringNow&) = delete;
        StoringNow& operator=(const StoringNow&) = delete;

    private:
        const Client& m_client;
    };

    // The hash of the block the new-block loop checks now; zero for none.
    mutable std::mutex m_storingMutex;
    mutable utils::bytes<32> m_storing;

    // What waits for a session: journaled transactions given back at the
    // start, and those acknowledged while no session was open.
    std::unique_ptr<PendingRelay> m_pendingRelay;
    std::vector<std::thread> m_threads;
    bool m_started = false;
    bool m_stopped = false;
};

}  // namespace dev::core
