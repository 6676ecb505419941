#include "node/client.h"

#include <glog/logging.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>

#include "node/rpc_node.h"
#include "p2p/discovery/bind_error.h"
#include "p2p/discovery/node.h"
#include "p2p/tcp_message.h"
#include "rpc/server.h"
#include "utils/file_system.h"
#include "utils/free_heap.h"
#include "utils/rando.h"
#include "utils/timestamp.h"

namespace dev::core {

namespace {

// A block is relayed while at most this many seconds old.
constexpr uint64_t c_relayAge = 3;
// A block is asked for again after this long without an answer.
constexpr std::chrono::nanoseconds c_requestRetry{1000000000};
// Requests remembered before the table is emptied.
constexpr std::size_t c_requestTableSize = 10;
// How long a stopping node waits for its sessions to write what is queued.
constexpr std::chrono::milliseconds c_flushLimit{1000};

// The pool's name for a peer: the first eight bytes of its node id, which
// its handshake proved. A member passes on what its own clients gave it,
// every one of which the network must seal: no quota but the peers' share.
Pool<Transaction>::Source peerSource(const utils::bytes<64>& id, const Members& members) {
    uint64_t key = 0;
    std::memcpy(&key, id.data(), sizeof key);
    return Pool<Transaction>::Source::peer(key, !members.contains(id));
}

// Runs `handle` on every item popped until the channel is closed. An item
// whose handling throws is logged and dropped: the loop goes on, since
// nothing else would ever take that channel's items again. The loop ends at
// the close even with items still queued (a bounded channel would hand them
// out): what is left is dropped with the stopping node.
template <typename C, typename Handle>
void popEach(C& channel, Handle handle) {
    typename C::value_type item;
    while (utils::popUnlessStopping(&channel, item, channel.is_closed())) {
        try {
            handle(item);
        } catch (const std::exception& e) {
            LOG(ERROR) << "Node loop dropped an item: " << e.what();
        }
    }
}

}  // namespace

Client::Client(uint16_t tcpPort, uint16_t udpPort, bool http_, std::string httpAddr_,
               uint16_t httpPort_, crypto::KeyFace* key_,
               const boost::filesystem::path& keystorePath, const boost::filesystem::path& dataDir,
               const Genesis& genesis, db::DatabaseKind kind, uint32_t blockTxLimit)
    : keystore(key_, keystorePath),
      key(key_),
      http(http_),
      httpAddr(std::move(httpAddr_)),
      httpPort(httpPort_),
      host(std::make_shared<p2p::Host>(p2p::Node::calculateNodeID(*key), genesis.meta.bootNodes,
                                       tcpPort, udpPort, key, &newBlock, &blockInv, &getBlock, &tx,
                                       &vote, &punish, &stopFlag)) {
    const BlockPtr genesisBlock = genesis.toGenesisBlock();
    // A disk store without a directory of its own goes to the node's data
    // directory rather than to wherever the process happens to run.
    const boost::filesystem::path storeDir =
        dataDir.empty() && kind != db::DatabaseKind::MemoryDB ? getDataDir() : dataDir;
    blockchain = std::make_unique<Blockchain>(genesisBlock, key, blockTxLimit, storeDir, kind,
                                              &propose, &newVote, genesis.meta.slotSeconds,
                                              &syncStatus, key, &stopFlag);
    blockchain->setPort(tcpPort);
    host->setMembers(blockchain->members());
    // A block's header is judged on the I/O thread before its body is read:
    // one that is stored, refused before, or not a member's signed header
    // costs no more than that.
    host->setBlockScreen([chain = blockchain.get()](const Blockheader& header, bool fromMember) {
        const BlockCheck code = chain->screenHeader(header, fromMember);
        if (code == BlockAccepted) return p2p::Host::BlockVerdict::Take;
        return provesHostile(code) ? p2p::Host::BlockVerdict::Hostile
                                   : p2p::Host::BlockVerdict::Drop;
    });
    m_pendingRelay = std::make_unique<PendingRelay>(host, blockchain->getTxPool()->capacity());
    // What blocks that left the head's chain gave back reaches the peers too,
    // a batch at a time.
    blockchain->setTransactionRelay(
        [relay = m_pendingRelay.get()](const Transactions& back) { relay->add(back); });
    // A handful per block that left: straight to the host's broadcaster.
    blockchain->setVoteRelay([this](const Votes& back) {
        for (const auto& vote : back) hand(host->newVotes, vote);
    });
    fetcher = std::make_unique<BlockFetcher>(
        blockchain.get(), &syncStatus, host, &host->requestSyncs, &host->responseSyncs,
        &host->syncBlocks, &newBlock, host->self.get(), &stopFlag);
}

Client::~Client() {
    stop();
}

void Client::start_network(bool wait) {
    if (m_started || m_stopped) return;
    m_started = true;
    host->start_network();
    blockchain->start();
    handlePackageLoop();
    m_pendingRelay->add(blockchain->takeRecovered());
    m_pendingRelay->start();
    proposeNewBlockLoop();
    generateNewVoteLoop();
    fetcher->start();
    if (http) {
        // Throws std::bad_weak_ptr when the node is not owned by a shared pointer.
        std::weak_ptr<Client> self = shared_from_this();
        auto node = std::make_shared<RpcNode>(self);
        rpcServer = std::make_unique<rpc::RpcServer>(makeRpcApi(node), httpAddr, httpPort);
        // A node that cannot serve the JSON-RPC it was asked to fails to
        // start, as with its peer ports, rather than run on silently.
        const std::string failure = rpcServer->start_hv();
        if (!failure.empty()) throw p2p::BindError("TCP", httpAddr, httpPort, failure, "JSON-RPC");
    }
    if (!wait) return;
    while (!stopFlag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    LOG(INFO) << "Client is shutting down.";
}

void Client::closeChannels() {
    propose.close();
    newVote.close();
    newBlock.close();
    blockInv.close();
    getBlock.close();
    tx.close();
    vote.close();
    punish.close();
}

void Client::stop() {
    if (m_stopped) return;
    m_stopped = true;
    stopFlag.store(true);
    // Closed channels end the loops and release every producer that waits
    // to push. The RPC worker finishes a submission under way: it is
    // joined before the host stops.
    closeChannels();
    rpcServer.reset();
    if (m_pendingRelay) m_pendingRelay->stop();
    // What was acknowledged to clients is on its way to the peers: let the
    // sessions write it before the host stops.
    if (host) host->flushSends(c_flushLimit);
    if (blockchain) blockchain->stop();
    if (fetcher) fetcher->stop();
    if (host) host->stop_network();
    for (auto& t : m_threads)
        if (t.joinable()) t.join();
    m_threads.clear();
    // Transactions still queued hold their sessions, which must go before
    // the host whose I/O context they use.
    tx.discard();
    newBlock.discard();
}

template <typename T>
void Client::hand(utils::Channel<T>& channel, const T& item) const {
    // The host's broadcasters pop at once and run until the host is
    // destroyed, after these loops; a closed channel means it stopped.
    channel.push(item);
}

void Client::handlePackageLoop() {
    // Each thread is owned by the node, pops the channel it is named after
    // and ends when stop() closes that channel.
    m_threads.emplace_back([this] { newBlockLoop(); });
    m_threads.emplace_back([this] { blockInvLoop(); });
    m_threads.emplace_back([this] { getBlockLoop(); });
    m_threads.emplace_back([this] { txLoop(); });
    m_threads.emplace_back([this] { voteLoop(); });
    m_threads.emplace_back([this] { punishLoop(); });
}

void Client::proposeNewBlockLoop() {
    m_threads.emplace_back(
        [this] { popEach(propose, [this](uint64_t height) { proposeNewBlock(height); }); });
}

void Client::generateNewVoteLoop() {
    m_threads.emplace_back([this] {
        // Only a member's vote counts: anyone else's would be passed over.
        const bool member = blockchain->members().contains(key->getPublicKey());
        popEach(newVote, [this, member](bool) {
            if (!member || syncStatus.load() != SyncStatus::Synced) return;
            auto fresh = std::make_shared<Vote>(key, utils::rando.generateRandom256BitHexString());
            if (fresh->signature == utils::bytes<64>()) {
                LOG(ERROR) << "Signing a new vote failed, the vote is not sent";
                return;
            }
            hand(host->newVotes, fresh);
            blockchain->getVotePool()->addItem(fresh);
        });
    });
}

void Client::newBlockLoop() {
    popEach(newBlock, [this](const p2p::SessionItem<BlockPtr>& item) {
        const BlockPtr& block = item.second;
        if (!block || !block->header) return;
        const StoringNow storing(*this, block->header->getHash());
        BlockCheck why = BlockAccepted;
        if (!handleNewBlock(block, &why)) {
            if (item.first && provesHostile(why)) host->strike(item.first);
            // A member's block that this node cannot take, of a chain that may
            // beat its own: the synchroniser follows that peer's branch.
            if (item.first && (why == ParentMissing || why == WrongProposer || why == NotInRound))
                fetcher->chase(item.first->remote.id, block->getIndex(), block->getHeight());
            return;
        }
        if (syncStatus.load() != SyncStatus::Synced) return;
        // Unsigned: a time stamp in the future wraps to a huge age.
        const uint64_t age = utils::nowSecondTimestamp() - block->header->getTimestamp();
        if (age <= c_relayAge) hand(host->blockInvs, block->header);
    });
}

void Client::blockInvLoop() {
    // Hash text -> when it was last asked for. This loop's alone.
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> requested;
    requested.max_load_factor(1.0);
    popEach(blockInv, [&](const p2p::SessionItem<std::shared_ptr<Blockheader>>& item) {
        const auto& header = item.second;
        if (!header || blockchain->getLedger()->getBlock(header->getHash())) return;
        // The block itself came first and is being checked: asking for it
        // again would only bring a second copy.
        if (storingNow(header->getHash())) return;
        const std::string hash = header->getHash().toString(false);
        const auto now = std::chrono::steady_clock::now();
        const auto found = requested.find(hash);
        if (found != requested.end() && now - found->second < c_requestRetry) return;
        p2p::GetBlockMsg request;
        request.header = header;
        host->tcpSend(item.first.get(), &request);
        requested[hash] = now;
        if (requested.size() > c_requestTableSize) requested.clear();
    });
}

void Client::getBlockLoop() {
    popEach(getBlock, [this](const p2p::SessionItem<std::shared_ptr<Blockheader>>& item) {
        if (!item.second) return;
        const BlockPtr block = blockchain->getLedger()->getBlock(item.second->getHash());
        if (!block) return;
        p2p::NewBlockMsg answer;
        answer.ttl = 0;
        answer.block = block;
        host->tcpSend(item.first.get(), &answer);
    });
}

void Client::txLoop() {
    popEach(tx, [this](const p2p::SessionItem<std::shared_ptr<Transaction>>& item) {
        if (!item.second) return;
        if (!item.first) {
            submitTransaction(item.second);
            return;
        }
        // Queued by a session since closed as hostile: dropped with it.
        if (item.first->hostile()) return;
        // What a peer sent is pooled, within the peers' share, and never
        // passed on.
        blockchain->getTxPool()->admit(item.second,
                                       peerSource(item.first->remote.id, blockchain->members()));
    });
}

Client::Submission Client::submitTransaction(const std::shared_ptr<Transaction>& transaction) {
    // A node that cannot store blocks would hold it without sealing it.
    if (!blockchain->getLedger()->writable()) return Submission::StoreUnwritable;
    // stop() sets the flag before it stops the RPC server, whose worker
    // finishes a submission under way while the host still runs.
    if (stopFlag.load() || !transaction) return Submission::Refused;
    // The journal keeps only what fits; full, it refuses as a full pool does.
    if (!blockchain->journalHasRoom()) return Submission::PoolFull;
    Pool<Transaction>* pool = blockchain->getTxPool();
    const uint64_t storedBefore = blockchain->getLedger()->storedCount();
    switch (pool->admit(transaction)) {
        case Pool<Transaction>::Admission::Held:
            break;
        case Pool<Transaction>::Admission::Full:
            return Submission::PoolFull;
        case Pool<Transaction>::Admission::BadSeal:
            return Submission::Refused;
        case Pool<Transaction>::Admission::Sealed:
            return Submission::Sealed;
    }
    // Written down before the hash is returned, so that a stop of every
    // node keeps it.
    if (!blockchain->journalTransaction(transaction, storedBefore)) {
        pool->removeItem(transaction);
        return Submission::JournalUnwritable;
    }
    if (host->peerCount() == 0) m_pendingRelay->add(transaction);
    // Straight to the sessions' send queues rather than through the
    // broadcaster: each hand-over to a thread costs a wake-up, and a
    // returned hash promises that the peers were given the transaction.
    p2p::NewTransactionMsg packet;
    packet.transaction = transaction;
    host->tcpBroadcast(&packet);
    return Submission::Accepted;
}

void Client::voteLoop() {
    const Members& members = blockchain->members();
    popEach(vote, [this, &members](const p2p::SessionItem<std::shared_ptr<Vote>>& item) {
        // An outsider's vote, however well signed, is not even pooled.
        if (item.second && members.contains(item.second->publicKey))
            blockchain->getVotePool()->addItem(item.second);
    });
}

void Client::punishLoop() {
    popEach(punish, [this](const p2p::SessionItem<std::shared_ptr<Punish>>& item) {
        if (item.second && punishEvidenceHolds(*item.second, key))
            blockchain->getPunishPool()->addItem(item.second);
    });
}

void Client::proposeNewBlock(uint64_t height) const {
    // A block this node cannot store is not proposed: the slot passes.
    if (!blockchain->getLedger()->writable()) return;
    const BlockPtr block = blockchain->getSealEngine()->proposeNewBlock(height);
    if (block) storageAndBroadcastBlock(block);
}

bool Client::punishEvidenceHolds(const Punish& punish, crypto::KeyFace* key) {
    const EvidenceList& evidence = punish.getEvidence();
    if (evidence.size() < 2 || evidence[0].first == evidence[1].first) return false;
    for (std::size_t i = 0; i < 2; ++i) {
        if (!key->verifyExternal(evidence[i].second, evidence[i].first, punish.suspectPublicKey))
            return false;
    }
    return true;
}

void Client::punishCheck(uint64_t height) const {
    const auto blocks = blockchain->getLedger()->getBlock(height);
    if (blocks.size() < 2) return;
    const BlockPtr& first = blocks[0];
    const BlockPtr& second = blocks[1];
    auto accusation = std::make_shared<Punish>(first->header->getHash(), first->getSignature(),
                                               second->header->getHash(), second->getSignature());
    accusation->setHeight(first->getHeight());
    accusation->setSuspectPublicKey(first->getProposerPubKey());
    // Two blocks at one height are no proof unless the suspect sealed both.
    if (!punishEvidenceHolds(*accusation, key)) return;
    if (!accusation->seal(key)) {
        LOG(ERROR) << "Signing a new punishment failed, it is not sent";
        return;
    }
    Pool<Punish>* pool = blockchain->getPunishPool();
    pool->addItem(accusation);
    hand(host->newPunishes, accusation);
    LOG(INFO) << "generateNewPunish, now punishPool size: " << pool->size();
}

bool Client::handleNewBlock(const BlockPtr& block, BlockCheck* why) const {
    BlockCheck code = BlockAccepted;
    const bool stored = blockchain->storageNewBlock(block, true, &code);
    if (why != nullptr) *why = code;
    if (stored) afterStored(*block);
    // A block that proves its sender hostile changed nothing stored, and
    // reading the blocks at a height it chose would be work for it to cause.
    if (!stored && !provesHostile(code)) punishCheck(block->getHeight());
    return stored;
}

bool Client::storageAndBroadcastBlock(const BlockPtr& block) const {
    const bool stored = blockchain->storageNewBlock(block, false);
    if (!stored) return false;
    // The block itself to every peer, then its announcement, in this order
    // on every session: a peer has it one trip after it was sealed rather
    // than three (announcement, request, answer), which on a slow link is
    // the difference between the next sealer building on it or beside it.
    p2p::NewBlockMsg whole;
    whole.block = block;
    host->tcpBroadcast(&whole);
    p2p::BlockInvMsg announcement;
    announcement.header = block->header;
    host->tcpBroadcast(&announcement);
    afterStored(*block);
    return true;
}

Client::StoringNow::StoringNow(const Client& client, const utils::bytes<32>& hash)
    : m_client(client) {
    std::lock_guard<std::mutex> lock(m_client.m_storingMutex);
    m_client.m_storing = hash;
}

Client::StoringNow::~StoringNow() {
    std::lock_guard<std::mutex> lock(m_client.m_storingMutex);
    m_client.m_storing = utils::bytes<32>();
}

bool Client::storingNow(const utils::bytes<32>& hash) const {
    std::lock_guard<std::mutex> lock(m_storingMutex);
    return m_storing == hash;
}

void Client::afterStored(const Block& block) {
    // A large block took its transactions out of the pool, which held them
    // since they came (a flood of them, perhaps): the memory they held goes
    // back to the system, not only to the allocator.
    if (block.getTransactions().size() >= c_largeBlockTransactions)
        utils::releaseFreeHeapAtMostEvery(c_heapReleaseGap);
}

}  // namespace dev::core
