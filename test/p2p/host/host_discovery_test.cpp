// The datagram handler, several hosts finding each other over loopback, and a
// hostile UDP peer.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "chain/block.h"
#include "chain/blockheader.h"
#include "chain/punish.h"
#include "chain/transaction.h"
#include "chain/vote.h"
#include "p2p/discovery/bind_error.h"
#include "test/p2p/host/host_fixture.h"
#include "test/p2p/host/loopback.h"

namespace dev::p2p {
namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using test::eventually;
using test::TestNode;

std::pair<std::shared_ptr<uint8_t[]>, int> bytesOf(const MessageInterface& m) {
    auto s = m.serialized();
    return {s.first, s.second};
}

std::pair<std::shared_ptr<uint8_t[]>, int> bytesOf(const std::string& text) {
    std::shared_ptr<uint8_t[]> b(new uint8_t[text.size() + 1]);
    std::memcpy(b.get(), text.data(), text.size());
    return {b, static_cast<int>(text.size())};
}

std::string urlOf(int n, uint16_t port) {
    return NodeInfo(test::testId(n), "127.0.0.1", port, port).enode;
}

// A host that is built but not started: the test feeds its datagram handler
// and takes what it sends.
class DatagramHandlerTest : public ::testing::Test {
protected:
    DatagramHandlerTest()
        : node(1, {}, dev::test::freePort(), dev::test::freePort()),
          sent(node.host->udp.sendChannel),
          events(node.host->nodeTableEvents) {}
    ~DatagramHandlerTest() override { node.host->stop_network(); }

    // Test node n proves its endpoint as an honest node does: it asks, and
    // answers the Ping its ask draws.
    void prove(int n, uint16_t port, const std::string& ip = "127.0.0.1") {
        sent.clear();
        FindnodeMsg ask;
        ask.from = urlOf(n, port);
        node.host->handle_udp_package(bytesOf(ask), ip, port);
        const auto out = sent.waitFor(1);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(Message(out[0].data.get(), out[0].size).type, PingPacket);
        PongMsg pong;
        pong.from = urlOf(n, port);
        pong.token = PingMsg(out[0].data.get(), out[0].size).token;
        node.host->handle_udp_package(bytesOf(pong), ip, port);
        sent.clear();
    }
    // This node sent a Findnode to the endpoint: its Neighbors are taken.
    void ask(const std::string& ip, uint16_t port) {
        node.host->table->proofs.asked(ip, port, EndpointProofs::Clock::now());
    }

    bool inTable(int n) {
        for (auto& entry : node.host->table->allNodes())
            if (entry->nodeInfo->id == test::testId(n)) return true;
        return false;
    }

    TestNode node;
    test::Collector<udp_package> sent;
    test::Collector<NodeTableEvent> events;
};

TEST_F(DatagramHandlerTest, PingIsRecordedAndAnswered) {
    PingMsg ping;
    ping.from = NodeInfo(test::testId(2), "10.1.2.3", 40000, 40001).enode;
    node.host->handle_udp_package(bytesOf(ping), "127.0.0.1", 40001);
    auto out = sent.waitFor(1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ip, "127.0.0.1");
    EXPECT_EQ(out[0].port, 40001);
    const Message pong(out[0].data.get(), out[0].size);
    EXPECT_EQ(pong.type, PongPacket);
    EXPECT_EQ(pong.from, node.host->enode());
    ASSERT_TRUE(inTable(2));
    // Known by the address the datagram came from, not the advertised one.
    for (auto& entry : node.host->table->allNodes())
        if (entry->nodeInfo->id == test::testId(2)) {
            EXPECT_EQ(entry->nodeInfo->ip, "127.0.0.1");
            EXPECT_EQ(entry->nodeInfo->enode,
                      NodeInfo(test::testId(2), "127.0.0.1", 40000, 40001).enode);
        }
}

TEST_F(DatagramHandlerTest, BadDatagramsAreDroppedSilently) {
    PingMsg wrongPort, zeroId, ownId, unparsable;
    wrongPort.from = urlOf(3, 40005);
    zeroId.from = NodeInfo(utils::bytes<64>(), "127.0.0.1", 30303, 30303).enode;
    ownId.from = node.host->enode();
    unparsable.from = "enode://nothing";
    NewTransactionMsg sessionKind;
    sessionKind.from = urlOf(4, 40006);
    const struct {
        const char* name;
        std::pair<std::shared_ptr<uint8_t[]>, int> bytes;
        uint16_t port;
    } cases[] = {
        {"source port differs from the advertised one", bytesOf(wrongPort), 40006},
        {"zero id", bytesOf(zeroId), 30303},
        {"own id", bytesOf(ownId), node.host->self->udpPort},
        {"from is no URL", bytesOf(unparsable), 30303},
        {"not protobuf", bytesOf(std::string("\xff\xff\xff\xff garbage")), 30303},
        {"empty", bytesOf(std::string()), 30303},
        {"type out of range", bytesOf(std::string("\x08\x63", 2)), 30303},
        {"session packet over UDP", bytesOf(sessionKind), 40006},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        node.host->handle_udp_package(tc.bytes, "127.0.0.1", tc.port);
    }
    EXPECT_TRUE(sent.waitFor(1, std::chrono::milliseconds(200)).empty());
    EXPECT_TRUE(node.host->table->allNodes().empty());
}

TEST_F(DatagramHandlerTest, FindnodeIsAnsweredWithNeighbours) {
    for (int n : {5, 6}) {
        PingMsg ping;
        ping.from = urlOf(n, 40010 + n);
        node.host->handle_udp_package(bytesOf(ping), "127.0.0.1", 40010 + n);
    }
    ASSERT_EQ(sent.waitFor(2).size(), 2u);
    sent.clear();
    // Node 5 pinged first; its first ask draws a Ping, which it answers.
    prove(5, 40015);
    FindnodeMsg find;
    find.from = urlOf(5, 40015);
    node.host->handle_udp_package(bytesOf(find), "127.0.0.1", 40015);
    auto out = sent.waitFor(1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 40015);
    const NeighborsMsg answer(out[0].data.get(), out[0].size);
    EXPECT_EQ(answer.type, NeighborsPacket);
    std::vector<std::string> listed = answer.neighbors;
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected = {urlOf(5, 40015), urlOf(6, 40016)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
}

TEST_F(DatagramHandlerTest, UnprovenEndpointsDrawOnePingAndNothingElse) {
    PingMsg known;
    known.from = urlOf(5, 40015);
    node.host->handle_udp_package(bytesOf(known), "127.0.0.1", 40015);
    ASSERT_EQ(sent.waitFor(1).size(), 1u);
    std::vector<std::string> targets;
    for (int i = 0; i < 16; ++i)
        targets.push_back(NodeInfo(test::testId(60 + i), "127.0.0.1", 41000 + i, 41000 + i).enode);
    FindnodeMsg find;
    NeighborsMsg neighbours;
    neighbours.neighbors = targets;
    PongMsg unasked;
    const struct {
        const char* name;
        Message* packet;
        Message* before;  // sent first, from the same endpoint
    } cases[] = {
        {"Findnode", &find, nullptr},
        {"Neighbors", &neighbours, nullptr},
        {"Findnode after a Pong nobody asked for", &find, &unasked},
    };
    uint16_t port = 40040;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ++port;
        sent.clear();
        for (Message* m : {tc.before, tc.packet}) {
            if (m == nullptr) continue;
            m->from = urlOf(7, port);
            node.host->handle_udp_package(bytesOf(*m), "127.0.0.1", port);
        }
        // Asked again and again: still one Ping, to the source, and no answer.
        for (int again = 0; again < 3; ++again)
            node.host->handle_udp_package(bytesOf(*tc.packet), "127.0.0.1", port);
        const auto out = sent.waitFor(2, std::chrono::milliseconds(300));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].ip, "127.0.0.1");
        EXPECT_EQ(out[0].port, port);
        const Message ping(out[0].data.get(), out[0].size);
        EXPECT_EQ(ping.type, PingPacket);
        EXPECT_EQ(ping.from, node.host->enode());
    }
}

TEST_F(DatagramHandlerTest, NeighboursArePingedOnlyWhenUsable) {
    auto neighboursFrom = [&](const std::string& sourceIp, std::vector<std::string> urls) {
        NeighborsMsg m;
        m.from = urlOf(8, 40030);
        m.neighbors = std::move(urls);
        sent.clear();
        ask(sourceIp, 40030);
        node.host->handle_udp_package(bytesOf(m), sourceIp, 40030);
        return sent.waitFor(100, std::chrono::milliseconds(300));
    };
    // Only a sender that answered a Ping of the node is listened to.
    prove(8, 40030);
    prove(8, 40030, "10.9.9.9");
    std::vector<std::string> urls = {
        NodeInfo(test::testId(9), "127.0.0.1", 40031, 40031).enode,  // pinged
        node.host->enode(),                                          // this node
        "garbage",
        NodeInfo(test::testId(10), "0.0.0.0", 40032, 40032).enode,
        NodeInfo(test::testId(11), "255.255.255.255", 40033, 40033).enode,
        NodeInfo(test::testId(12), "224.0.0.1", 40034, 40034).enode,
        NodeInfo(test::testId(13), "999.1.1.1", 40035, 40035).enode,
    };
    auto out = neighboursFrom("127.0.0.1", urls);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 40031);
    EXPECT_EQ(Message(out[0].data.get(), out[0].size).type, PingPacket);

    // A sender elsewhere may not point this node at its own loopback.
    EXPECT_TRUE(neighboursFrom("10.9.9.9", urls).empty());

    // Only the first 16 entries count.
    std::vector<std::string> many;
    for (int i = 0; i < 20; ++i)
        many.push_back(NodeInfo(test::testId(20 + i), "127.0.0.1", 41000 + i, 41000 + i).enode);
    EXPECT_EQ(neighboursFrom("127.0.0.1", many).size(), 16u);
}

TEST_F(DatagramHandlerTest, APongWithoutThePingsTokenProvesNothing) {
    // An unproven endpoint asks and draws a challenge Ping with a token.
    const uint16_t port = 40050;
    FindnodeMsg find;
    find.from = urlOf(14, port);
    node.host->handle_udp_package(bytesOf(find), "127.0.0.1", port);
    const auto challenge = sent.waitFor(1);
    ASSERT_EQ(challenge.size(), 1u);
    const PingMsg ping(challenge[0].data.get(), challenge[0].size);
    ASSERT_EQ(ping.type, PingPacket);
    EXPECT_EQ(ping.token.size(), EndpointProofs::c_tokenSize);
    sent.clear();
    auto pongWith = [&](const std::string& token) {
        PongMsg pong;
        pong.from = urlOf(14, port);
        pong.token = token;
        node.host->handle_udp_package(bytesOf(pong), "127.0.0.1", port);
        node.host->handle_udp_package(bytesOf(find), "127.0.0.1", port);
        return sent.waitFor(1, std::chrono::milliseconds(200));
    };
    std::string wrong = ping.token;
    wrong[0] ^= 1;
    for (const std::string& token : {std::string(), wrong}) {
        SCOPED_TRACE(token.empty() ? "no token" : "a wrong token");
        // No answer to the ask, and the sender is not recorded.
        EXPECT_TRUE(pongWith(token).empty());
        EXPECT_FALSE(inTable(14));
    }
    const auto answered = pongWith(ping.token);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(Message(answered[0].data.get(), answered[0].size).type, NeighborsPacket);
    EXPECT_TRUE(inTable(14));
}

TEST_F(DatagramHandlerTest, NeighborsNobodyAskedForDrawNoPing) {
    prove(15, 40051);
    NeighborsMsg m;
    m.from = urlOf(15, 40051);
    m.neighbors = {NodeInfo(test::testId(16), "127.0.0.1", 40052, 40052).enode};
    node.host->handle_udp_package(bytesOf(m), "127.0.0.1", 40051);
    EXPECT_TRUE(sent.waitFor(1, std::chrono::milliseconds(200)).empty());
    // The answer to a Findnode of this node is taken, once.
    ask("127.0.0.1", 40051);
    node.host->handle_udp_package(bytesOf(m), "127.0.0.1", 40051);
    node.host->handle_udp_package(bytesOf(m), "127.0.0.1", 40051);
    const auto out = sent.waitFor(2, std::chrono::milliseconds(300));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 40052);
}

TEST_F(DatagramHandlerTest, AnswersToOneEndpointAreBoundedInBytes) {
    // Asks in a burst from a proven endpoint (its source may be forged):
    // what goes back there stays within the endpoint's answer budget, and
    // another endpoint is still answered.
    for (int n = 0; n < 16; ++n) {
        PingMsg ping;
        ping.from = urlOf(30 + n, static_cast<uint16_t>(40100 + n));
        node.host->handle_udp_package(bytesOf(ping), "127.0.0.1", static_cast<uint16_t>(40100 + n));
    }
    ASSERT_EQ(sent.waitFor(16).size(), 16u);
    prove(17, 40060);
    prove(18, 40061);
    FindnodeMsg find;
    find.from = urlOf(17, 40060);
    size_t asked = 0;
    for (int i = 0; i < 100; ++i) {
        node.host->handle_udp_package(bytesOf(find), "127.0.0.1", 40060);
        asked += static_cast<size_t>(bytesOf(find).second);
    }
    PingMsg ping;
    ping.from = urlOf(17, 40060);
    for (int i = 0; i < 100; ++i) node.host->handle_udp_package(bytesOf(ping), "127.0.0.1", 40060);
    size_t answered = 0;
    for (const auto& out : sent.waitFor(1000, std::chrono::milliseconds(500)))
        if (out.port == 40060) answered += static_cast<size_t>(out.size);
    EXPECT_GT(answered, 0u);
    EXPECT_LE(answered,
              static_cast<size_t>(Host::c_answerBurstBytes + Host::c_answerBytesPerSecond));
    EXPECT_LT(answered, asked);
    sent.clear();
    find.from = urlOf(18, 40061);
    node.host->handle_udp_package(bytesOf(find), "127.0.0.1", 40061);
    const auto other = sent.waitFor(1, std::chrono::milliseconds(300));
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].port, 40061);
}

// A bare UDP socket on loopback aimed at a host's discovery port.
struct RawUdp {
    explicit RawUdp(Host& host)
        : socket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
          target(boost::asio::ip::address_v4::loopback(), host.self->udpPort),
          port(socket.local_endpoint().port()) {}
    boost::asio::io_context io;
    udp::socket socket;
    udp::endpoint target;
    uint16_t port;
};

// Several started hosts on loopback, booting from the first.
class HostNetworkTest : public ::testing::Test {
protected:
    void startNetwork(int count) {
        std::vector<std::pair<uint16_t, uint16_t>> ports;
        for (int i = 0; i < count; ++i)
            ports.emplace_back(dev::test::freePort(), dev::test::freePort());
        const std::string boot =
            NodeInfo(test::testId(0), "127.0.0.1", ports[0].first, ports[0].second).enode;
        for (int i = 0; i < count; ++i) {
            nodes.push_back(std::make_unique<TestNode>(
                i, i == 0 ? std::vector<std::string>{} : std::vector<std::string>{boot},
                ports[i].first, ports[i].second));
        }
        for (auto& n : nodes) n->host->start_network();
    }
    bool fullyConnected() {
        for (auto& a : nodes)
            for (auto& b : nodes)
                if (a != b && !a->host->havePeerSession(b->id)) return false;
        return true;
    }
    std::vector<std::unique_ptr<TestNode>> nodes;
};

TEST_F(HostNetworkTest, DiscoverConnectAndBroadcast) {
    startNetwork(4);
    ASSERT_TRUE(eventually([&] { return fullyConnected(); }, std::chrono::seconds(30)));
    for (auto& n : nodes) EXPECT_EQ(n->host->table->allNodes().size(), nodes.size() - 1);

    auto& from = *nodes[1];
    auto header = std::make_shared<core::Blockheader>(5, 4, from.id);
    from.host->newBlocks.push(std::make_shared<core::Block>(*header));
    from.host->blockInvs.push(header);
    from.host->newTxs.push(std::make_shared<core::Transaction>());
    from.host->newVotes.push(std::make_shared<core::Vote>(std::string()));
    from.host->newPunishes.push(std::make_shared<core::Punish>(
        utils::bytes<32>(), utils::bytes<64>(), utils::bytes<32>(), utils::bytes<64>()));
    from.host->syncRequests.push({header, true});
    for (auto& n : nodes) {
        if (n.get() == &from) continue;
        auto& got = *n->collectors;
        EXPECT_EQ(got.newBlock.waitFor(1).size(), 1u);
        EXPECT_EQ(got.blockInv.waitFor(1).size(), 1u);
        EXPECT_EQ(got.tx.waitFor(1).size(), 1u);
        EXPECT_EQ(got.vote.waitFor(1).size(), 1u);
        EXPECT_EQ(got.punish.waitFor(1).size(), 1u);
        auto syncs = got.requestSyncs.waitFor(1);
        ASSERT_EQ(syncs.size(), 1u);
        EXPECT_TRUE(syncs[0].second.preRequest);
        EXPECT_EQ(syncs[0].first->remote.id, from.id);
    }

    // A session that ends leaves both maps, and the pair connects again. The
    // peer is dialled again at once, so the map may already hold a new session
    // by the time it is looked at: what must go is the closed one.
    std::shared_ptr<Session> s = nodes[2]->host->peerSession(nodes[3]->id)->lock();
    ASSERT_TRUE(s);
    const std::weak_ptr<Session> closed = s;  // keeps its control block: no address reuse
    s->close();
    s.reset();
    EXPECT_TRUE(eventually([&] {
        auto entry = nodes[2]->host->peerSession(nodes[3]->id);
        return !entry || entry->owner_before(closed) || closed.owner_before(*entry);
    }));
    EXPECT_TRUE(eventually([&] { return fullyConnected(); }, std::chrono::seconds(15)));
}

TEST_F(HostNetworkTest, HostileDatagramsLeaveTheHostAnswering) {
    startNetwork(1);
    auto& host = *nodes[0]->host;
    RawUdp peer(host);
    auto& raw = peer.socket;
    const auto target = peer.target;
    const uint16_t rawPort = peer.port;

    PingMsg spoofed;  // claims another node's identity and port
    spoofed.from = urlOf(30, rawPort + 1);
    const std::vector<std::string> junk = {std::string("\xff\xff\xff\xff"),
                                           std::string(10240, '\x08'), std::string("\x08\x01", 2),
                                           std::string(bytesOf(spoofed).second, '\0')};
    for (auto& d : junk) raw.send_to(boost::asio::buffer(d), target);
    auto s = spoofed.serialized();
    raw.send_to(boost::asio::buffer(s.first.get(), s.second), target);

    PingMsg ping;
    ping.from = urlOf(31, rawPort);
    auto p = ping.serialized();
    raw.send_to(boost::asio::buffer(p.first.get(), p.second), target);
    // The only answer is the Pong to the honest Ping. (The table may ping
    // the sender it recorded meanwhile: that is no answer.)
    raw.non_blocking(true);
    std::vector<uint8_t> buf(10240);
    udp::endpoint sender;
    std::vector<Message> answers;
    eventually(
        [&] {
            boost::system::error_code ec;
            const size_t n = raw.receive_from(boost::asio::buffer(buf), sender, 0, ec);
            if (!ec && Message(buf.data(), static_cast<int32_t>(n)).type != PingPacket)
                answers.emplace_back(buf.data(), static_cast<int32_t>(n));
            return false;
        },
        std::chrono::milliseconds(800));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].type, PongPacket);
    EXPECT_EQ(answers[0].from, host.enode());
}

TEST_F(HostNetworkTest, OneEndpointHoldsOneEntryAndRealPeersAreStillFound) {
    startNetwork(1);
    auto& host = *nodes[0]->host;
    RawUdp peer(host);
    // Made-up ids, all from one address and port, enough to fill the
    // nearer buckets many times over.
    constexpr int c_fakes = 1000;
    for (int i = 0; i < c_fakes; ++i) {
        utils::bytes<64> id;
        id.data()[0] = 0xf0;
        id.data()[1] = static_cast<uint8_t>(i >> 8);
        id.data()[2] = static_cast<uint8_t>(i);
        PingMsg ping;
        ping.from = NodeInfo(id, "127.0.0.1", peer.port, peer.port).enode;
        auto bytes = ping.serialized();
        peer.socket.send_to(boost::asio::buffer(bytes.first.get(), bytes.second), peer.target);
        if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto atRawEndpoint = [&] {
        size_t n = 0;
        for (auto& entry : host.table->allNodes()) n += entry->nodeInfo->udpPort == peer.port;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return atRawEndpoint() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(atRawEndpoint(), 1u);

    // A real peer that boots from the host afterwards gets into its table.
    const uint16_t tcp = dev::test::freePort(), udpPort = dev::test::freePort();
    nodes.push_back(
        std::make_unique<TestNode>(7, std::vector<std::string>{host.enode()}, tcp, udpPort));
    nodes.back()->host->start_network();
    const auto fresh = nodes.back()->id;
    // On a loaded machine its first Ping may meet a receive buffer still full
    // of the flood; its table pings the host again a revalidation pass later.
    EXPECT_TRUE(eventually(
        [&] {
            for (auto& entry : host.table->allNodes())
                if (entry->nodeInfo->id == fresh) return true;
            return false;
        },
        std::chrono::seconds(20)));
}

TEST_F(HostNetworkTest, AMemberHeardFromAgainIsDialledAtTheNextPass) {
    // Two nodes the host last dialled a moment ago, in vain (both were
    // away): a member and a stranger. Both come back and ping it.
    nodes.push_back(std::make_unique<TestNode>(0, std::vector<std::string>{}, dev::test::freePort(),
                                               dev::test::freePort()));
    Host& host = *nodes[0]->host;
    struct Away {
        utils::bytes<64> id;
        uint16_t tcp = dev::test::freePort();
        RawUdp udp;
        explicit Away(int n, Host& h) : id(test::testId(n)), udp(h) {}
        void ping() {
            PingMsg m;
            m.from = NodeInfo(id, "127.0.0.1", tcp, udp.port).enode;
            auto bytes = m.serialized();
            udp.socket.send_to(boost::asio::buffer(bytes.first.get(), bytes.second), udp.target);
        }
    };
    Away member(40, host), stranger(41, host);
    host.setMembers(Members({member.id}));
    host.start_network();
    for (Away* away : {&member, &stranger}) away->ping();
    auto entry = [&](const utils::bytes<64>& id) {
        std::shared_ptr<Node> found;
        for (auto& e : host.table->allNodes())
            if (e->nodeInfo->id == id) found = e;
        return found;
    };
    ASSERT_TRUE(eventually([&] { return entry(member.id) && entry(stranger.id); }));
    for (Away* away : {&member, &stranger})
        entry(away->id)->lastConnectAttempt.store(std::chrono::system_clock::now());

    boost::asio::io_context io;
    auto listen = [&](uint16_t port) {
        auto acceptor = std::make_unique<tcp::acceptor>(
            io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
        acceptor->non_blocking(true);
        return acceptor;
    };
    auto atMember = listen(member.tcp), atStranger = listen(stranger.tcp);
    auto dialled = [&](tcp::acceptor& a) {
        tcp::socket s(io);
        boost::system::error_code ec;
        a.accept(s, ec);
        return !ec;
    };
    for (Away* away : {&member, &stranger}) away->ping();
    // The member within two connect passes; the stranger waits its minute.
    EXPECT_TRUE(eventually([&] { return dialled(*atMember); }, std::chrono::seconds(7)));
    EXPECT_FALSE(dialled(*atStranger));
}

TEST_F(HostNetworkTest, NodeUdpPortCannotBeBoundTwice) {
    startNetwork(1);
    const uint16_t port = nodes[0]->host->udp.port();
    boost::asio::io_context io;
    udp::socket second(io, udp::v4());
    // Even a socket that asks for address reuse itself.
    second.set_option(udp::socket::reuse_address(true));
    boost::system::error_code ec;
    second.bind(udp::endpoint(boost::asio::ip::address_v4::any(), port), ec);
    EXPECT_EQ(ec, boost::asio::error::address_in_use);
    // A node whose UDP port is taken says so in one line and does not start.
    UDP taken("0.0.0.0", port);
    try {
        taken.socket.start_listening();
        ADD_FAILURE() << "a taken UDP port was bound";
    } catch (const BindError& e) {
        EXPECT_EQ(e.protocol, "UDP");
        EXPECT_EQ(e.port, port);
        EXPECT_EQ(std::string(e.what()),
                  "Bind UDP port error: Address already in use. Address: 0.0.0.0:" +
                      std::to_string(port) +
                      "; check that no other program, or another copy of this one, uses UDP "
                      "port " +
                      std::to_string(port));
    }
    EXPECT_EQ(taken.socket.fd, -1);
}

// A taken port stops a host with a BindError naming the port and protocol:
// the TCP port when the host is built, the UDP port when it starts, before
// any thread of it runs.
TEST(HostBindFailure, NamesThePortAndProtocol) {
    boost::asio::io_context io;
    struct Case {
        const char* protocol;
        bool takeTcp;
    };
    for (const Case& c : {Case{"TCP", true}, Case{"UDP", false}}) {
        SCOPED_TRACE(c.protocol);
        const uint16_t port = dev::test::freePort();
        boost::asio::ip::tcp::acceptor tcpHolder(io);
        udp::socket udpHolder(io);
        if (c.takeTcp) {
            tcpHolder.open(boost::asio::ip::tcp::v4());
            tcpHolder.bind({boost::asio::ip::address_v4::any(), port});
            tcpHolder.listen();
        } else {
            udpHolder.open(udp::v4());
            udpHolder.bind({boost::asio::ip::address_v4::any(), port});
        }
        try {
            TestNode node(0, {}, port, port);
            node.host->start_network();
            ADD_FAILURE() << "the host started on a taken port";
        } catch (const BindError& e) {
            EXPECT_EQ(e.protocol, c.protocol);
            EXPECT_EQ(e.port, port);
            const std::string text = e.what();
            EXPECT_NE(text.find(std::string(c.protocol) + " port " + std::to_string(port)),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("Address already in use"), std::string::npos) << text;
            EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        }
    }
}

}  // namespace
}  // namespace dev::p2p
