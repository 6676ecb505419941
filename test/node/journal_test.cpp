// What a returned hash promises on a disk store: the journal keeps every
// acknowledged transaction through a stop of the node, clean or killed, and
// the node puts back into its pool, and relays once a session opens, what
// its chain does not hold.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "node/rpc_node.h"
#include "node_fixture.h"
#include "rpc/oru.h"
#include "test/support/chain_fixture.h"
#include "test/support/temp_dir.h"

namespace dev::core::test {
namespace {

using namespace std::chrono_literals;

constexpr int c_submitted = 40;
constexpr int c_sealedInBlock = 5;

// Member 0 is the only sealer and does not run: nothing drains the pools
// but the blocks the test makes with its key, for slots that passed. The
// node (member 1) and its peer (member 2) are each other's boot node; a
// later peer (member 3) knows only the node.
//
// Only member 0 votes in the genesis block, so to its peers the node is no
// member: a peer's pool holds at most half a block's worth of what the node
// relays, refusing the rest. The blocks are made large enough for every
// transaction the test submits, sealed ones included, to fit in that quota.
struct JournalNetwork {
    JournalNetwork() : net(4, 1, 1, 0) {
        net.genesis.meta.timestamp -= 60;
        net.dataRoot = dir.path();
        net.blockTxLimit =
            static_cast<uint32_t>(Blockchain::c_txPoolPeerQuotaDivisor * c_submitted);
    }
    std::shared_ptr<Client> startNode() {
        const std::vector<std::string> peer{net.enode(2)};
        return net.start(1, &peer);
    }
    std::shared_ptr<Client> startPeer() {
        const std::vector<std::string> node{net.enode(1)};
        return net.start(2, &node);
    }
    std::shared_ptr<Client> startLaterPeer() {
        const std::vector<std::string> node{net.enode(1)};
        return net.start(3, &node);
    }

    dev::test::TempDir dir;
    TestNetwork net;
};

// What the first node did before it stopped: the hashes it answered and the
// ones a stored block took.
struct Acknowledged {
    std::set<std::string> unsealed;
    std::set<std::string> sealed;
};

// Submits over JSON-RPC, then stores a block of the sealer holding some of
// the pooled transactions, as a block from a peer would be.
Acknowledged submitAndSealSome(TestNetwork& net, const std::shared_ptr<Client>& node) {
    Acknowledged done;
    rpc::OruV1 oru(std::make_shared<RpcNode>(node));
    for (int n = 0; n < c_submitted; ++n) {
        Json::Value params(Json::objectValue);
        // Whole bytes of hex text, one value per n.
        char data[16];
        std::snprintf(data, sizeof data, "ac%06d", n);
        params["data"] = data;
        const rpc::RpcResponse answer = oru.call("sendTransaction", params);
        if (answer.isError() || !answer.result.isString()) return {};
        done.unsealed.insert(answer.result.asString());
    }
    Pool<Transaction>* pool = node->blockchain->getTxPool();
    const Transactions taken = pool->popItems(c_sealedInBlock);
    pool->returnItems(taken);
    BlockPlan plan;
    plan.height = 2;
    plan.transactions = taken;
    Ledger* ledger = node->blockchain->getLedger();
    if (!node->blockchain->storageNewBlock(
            makeBlock(ledger->getBlockByIndex(1).front(), net.keys[0].get(), plan), true))
        return {};
    for (const auto& t : taken) {
        done.unsealed.erase(t->hash.toString(true));
        done.sealed.insert(t->hash.toString(true));
    }
    return done;
}

std::set<std::string> pooledOf(Client& node, const std::set<std::string>& hashes) {
    std::set<std::string> held;
    Pool<Transaction>* pool = node.blockchain->getTxPool();
    const Transactions all = pool->popItems(pool->size());
    pool->returnItems(all);
    for (const auto& t : all)
        if (hashes.count(t->hash.toString(true))) held.insert(t->hash.toString(true));
    return held;
}

// What the node holds of the test's transactions: its pool and the block
// the test stored.
Transactions knownTo(Client& node) {
    Pool<Transaction>* pool = node.blockchain->getTxPool();
    Transactions known = pool->popItems(pool->size());
    pool->returnItems(known);
    for (const auto& block : node.blockchain->getLedger()->getBlock(uint64_t{2}))
        known.insert(known.end(), block->getTransactions().begin(), block->getTransactions().end());
    return known;
}

// Whether, within 30 s, the peer's pool comes to hold of `asked` exactly
// `relayed`, of the transactions in `known`. The peer's pool is only looked
// at: taking its items out and back would make them its own and free the
// quota of the node that relayed them.
::testing::AssertionResult poolComesToHold(Client& peer, const Transactions& known,
                                           const std::set<std::string>& asked,
                                           const std::set<std::string>& relayed) {
    Pool<Transaction>* pool = peer.blockchain->getTxPool();
    std::set<std::string> held;
    if (dev::test::eventually(
            [&] {
                held.clear();
                for (const auto& t : known)
                    if (asked.count(t->hash.toString(true)) && pool->holdsSeal(*t))
                        held.insert(t->hash.toString(true));
                return held == relayed;
            },
            30s))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << held.size() << " of " << relayed.size() << " relayed";
}

// In a child process, which the parent kills with SIGKILL once it has
// written the hashes to the pipe: no destructor, no flush, no sync runs.
Acknowledged submitInAChildAndKillIt(JournalNetwork& network) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        std::string text;
        {
            auto node = network.startNode();
            const Acknowledged done = submitAndSealSome(network.net, node);
            for (const auto& h : done.unsealed) text += "u" + h + "\n";
            for (const auto& h : done.sealed) text += "s" + h + "\n";
            text += "end\n";
            const bool written =
                ::write(pipeEnds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (written) ::pause();  // until killed, the node running
        }
        ::_exit(1);
    }
    ::close(pipeEnds[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (text.find("end\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd wait{pipeEnds[0], POLLIN, 0};
        if (::poll(&wait, 1, 1000) <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(pipeEnds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipeEnds[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    Acknowledged done;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = text.substr(at, end - at);
        if (line.size() == 67 && line[0] == 'u') done.unsealed.insert(line.substr(1));
        if (line.size() == 67 && line[0] == 's') done.sealed.insert(line.substr(1));
    }
    return done;
}

enum class Stop { Clean, Killed };

class JournalReplay : public ::testing::TestWithParam<Stop> {};

// The node stops (cleanly, or killed with everything it held in memory)
// and starts again on its store with an empty pool: the journal puts back
// what was acknowledged and is not sealed, and nothing that is; a peer that
// comes up afterwards is given them once the session opens.
TEST_P(JournalReplay, AcknowledgedTransactionsComeBackIntoThePool) {
    JournalNetwork network;
    Acknowledged done;
    if (GetParam() == Stop::Clean) {
        auto node = network.startNode();
        done = submitAndSealSome(network.net, node);
        network.net.drop(node);
    } else {
        done = submitInAChildAndKillIt(network);
    }
    ASSERT_EQ(done.unsealed.size(), std::size_t{c_submitted - c_sealedInBlock});
    ASSERT_EQ(done.sealed.size(), std::size_t{c_sealedInBlock});

    std::set<std::string> all = done.unsealed;
    all.insert(done.sealed.begin(), done.sealed.end());
    auto node = network.startNode();
    EXPECT_EQ(node->blockchain->getLedger()->ledgerIndex(), 2u);
    EXPECT_EQ(pooledOf(*node, all), done.unsealed);

    auto peer = network.startPeer();
    EXPECT_TRUE(poolComesToHold(*peer, knownTo(*node), all, done.unsealed));
}

INSTANTIATE_TEST_SUITE_P(Stops, JournalReplay, ::testing::Values(Stop::Clean, Stop::Killed),
                         [](const auto& info) {
                             return info.param == Stop::Clean ? "Clean" : "Killed";
                         });

// A hash answered while the node has no peer at all is kept, and the
// transaction reaches the first peer once a session opens.
TEST(AcknowledgedWithoutPeers, ReachesTheFirstPeer) {
    JournalNetwork network;
    auto node = network.startNode();
    ASSERT_EQ(node->host->peerCount(), 0u);
    const Acknowledged done = submitAndSealSome(network.net, node);
    ASSERT_EQ(done.unsealed.size(), std::size_t{c_submitted - c_sealedInBlock});

    auto peer = network.startPeer();
    EXPECT_TRUE(poolComesToHold(*peer, knownTo(*node), done.unsealed, done.unsealed));
}

// The sessions of a restart open one after another: a peer whose session
// opens after the first one's was given the list is given it too, though
// peers pass on nothing they were given.
TEST(AcknowledgedWithoutPeers, ReachesAPeerThatComesAfterTheFirst) {
    JournalNetwork network;
    auto node = network.startNode();
    const Acknowledged done = submitAndSealSome(network.net, node);
    ASSERT_EQ(done.unsealed.size(), std::size_t{c_submitted - c_sealedInBlock});
    auto first = network.startPeer();
    const Transactions known = knownTo(*node);
    ASSERT_TRUE(poolComesToHold(*first, known, done.unsealed, done.unsealed));
    auto later = network.startLaterPeer();
    EXPECT_TRUE(poolComesToHold(*later, known, done.unsealed, done.unsealed));
}

}  // namespace
}  // namespace dev::core::test
