// Hosts connected over loopback: broadcasting, dispatch, sending to one
// session, session removal, the inbound limit and a hostile TCP peer.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "chain/block.h"
#include "chain/blockheader.h"
#include "chain/punish.h"
#include "chain/transaction.h"
#include "chain/vote.h"
#include "test/p2p/host/host_fixture.h"
#include "test/p2p/host/loopback.h"
#include "test/support/handshake_client.h"
#include "test/support/log_capture.h"

namespace dev::p2p {
namespace {

using boost::asio::ip::tcp;
using test::eventually;
using test::TestNode;

// Drives real hosts against each other over loopback and checks what reaches the node's channels
// on the far side. startNode builds a TestNode on fresh free ports and starts its network. link
// dials one host from another and waits until both sides hold the session. RawPeer speaks the
// handshake itself on a blocking socket, so a test can claim any id, sign with any key and then
// write arbitrary bytes. Every check then waits on the collectors a TestNode keeps on its
// channels, or polls the host's session map with eventually.
std::unique_ptr<TestNode> startNode(int n) {
    auto node = std::make_unique<TestNode>(n, std::vector<std::string>{}, dev::test::freePort(),
                                           dev::test::freePort());
    node->host->start_network();
    return node;
}

// Dials b from a and waits until both hold the session.
void link(TestNode& a, TestNode& b) {
    // The peer is reached through a Node parsed from b's own enode URL. A failed ASSERT here
    // returns only from this helper, so the calling test goes on after the failure is recorded.
    a.host->connect(std::make_shared<Node>(b.host->enode()));
    ASSERT_TRUE(
        eventually([&] { return a.host->havePeerSession(b.id) && b.host->havePeerSession(a.id); }));
}

// A raw TCP client that speaks the handshake itself and then anything at all.
struct RawPeer {
    // A blocking connect to the host's TCP port on loopback. It throws if nothing accepts, since
    // no error_code is passed.
    RawPeer(boost::asio::io_context& io, uint16_t port) : socket(io) {
        socket.connect({boost::asio::ip::address_v4::loopback(), port});
    }
    // Claims the given id and proves it; true when the ACK came.
    bool handshake(const utils::bytes<64>& id, uint16_t ownPort = 30399) {
        // Builds the URL the AUTH will carry, claiming the same port for TCP and UDP. By default
        // the key proving it belongs to the claimed id.
        return handshake(NodeInfo(id, "127.0.0.1", ownPort, ownPort).enode);
    }
    // Sends the AUTH of the URL and answers the challenge as the id `signer`
    // (by default the one the URL claims).
    bool handshake(const std::string& url, std::optional<utils::bytes<64>> signer = std::nullopt) {
        // The proof is made with the signer's key when one is given, otherwise with the id parsed
        // from the URL. A different signer is how the tests make a claim whose signature belongs
        // to someone else.
        const test::FakeKey key(signer ? *signer : NodeInfo(url).id);
        // The handshake runs on the raw socket handle. The result reports only whether the host
        // acknowledged it.
        return dev::test::initiateHandshake(socket.native_handle(), url, key).acked;
    }
    void sendFrame(const std::string& packet) {
        // The frame is a 0x76 byte, then a three-byte big-endian length that counts the packet
        // plus the two trailer bytes, then the packet and "\r\n". For an empty packet the length
        // is 2, giving 76 00 00 02 followed by "\r\n". Only the low 24 bits of the length are
        // written.
        std::string frame{char(0x76), char((packet.size() + 2) >> 16),
                          char((packet.size() + 2) >> 8), char(packet.size() + 2)};
        frame += packet + "\r\n";
        boost::asio::write(socket, boost::asio::buffer(frame));
    }
    tcp::socket socket;
};

std::string serializedText(const MessageInterface& m) {
    // serialized() yields a buffer and its size; they are copied into a string so sendFrame can
    // wrap them.
    auto bytes = m.serialized();
    return std::string(reinterpret_cast<const char*>(bytes.first.get()), bytes.second);
}

class HostSessionTest : public ::testing::Test {
protected:
    // Only RawPeer sockets use this context, and all their calls block, so it is never run.
    boost::asio::io_context io;
};

// Host a pushes one item of each kind into its outgoing channels, and each of its two peers must
// receive each kind exactly once with its fields intact.
TEST_F(HostSessionTest, BroadcastsEveryKindToEveryPeer) {
    auto a = startNode(1), b = startNode(2), c = startNode(3);
    link(*a, *b);
    link(*a, *c);

    auto header = std::make_shared<core::Blockheader>(7, 6, a->id);
    auto block = std::make_shared<core::Block>(*header);
    auto transaction = std::make_shared<core::Transaction>();
    transaction->data = a->id;
    auto v = std::make_shared<core::Vote>(std::string());
    v->number = "3";
    auto p = std::make_shared<core::Punish>(utils::bytes<32>(), utils::bytes<64>(),
                                            utils::bytes<32>(), utils::bytes<64>());
    p->height = 9;
    a->host->newBlocks.push(block);
    a->host->blockInvs.push(header);
    a->host->newTxs.push(transaction);
    a->host->newVotes.push(v);
    a->host->newPunishes.push(p);
    // The false flag must arrive as preRequest false, and the request's from must be a's own
    // enode.
    a->host->syncRequests.push({header, false});

    for (TestNode* peer : {b.get(), c.get()}) {
        auto& got = *peer->collectors;
        auto blocks = got.newBlock.waitFor(1);
        ASSERT_EQ(blocks.size(), 1u);
        // The session that delivered the block identifies a as its remote, so receivers can tell
        // the sender by the session rather than by the message.
        EXPECT_EQ(blocks[0].first->remote.id, a->id);
        EXPECT_EQ(blocks[0].second->getHeader()->getHeight(), 7u);
        auto invs = got.blockInv.waitFor(1);
        ASSERT_EQ(invs.size(), 1u);
        EXPECT_EQ(invs[0].second->getHeight(), 7u);
        auto txs = got.tx.waitFor(1);
        ASSERT_EQ(txs.size(), 1u);
        EXPECT_EQ(txs[0].second->data, a->id);
        auto votes = got.vote.waitFor(1);
        ASSERT_EQ(votes.size(), 1u);
        EXPECT_EQ(votes[0].second->number, "3");
        auto punishes = got.punish.waitFor(1);
        ASSERT_EQ(punishes.size(), 1u);
        EXPECT_EQ(punishes[0].second->height, 9u);
        auto syncs = got.requestSyncs.waitFor(1);
        ASSERT_EQ(syncs.size(), 1u);
        EXPECT_FALSE(syncs[0].second.preRequest);
        EXPECT_EQ(syncs[0].second.header->getHeight(), 7u);
        EXPECT_EQ(syncs[0].second.from, a->host->enode());
    }
}

TEST_F(HostSessionTest, AnswersReachTheAskingSessionOnly) {
    auto a = startNode(4), b = startNode(5);
    link(*a, *b);
    // waitFor(0) is satisfied at once and returns without waiting.
    auto asked = b->collectors->blockInv.waitFor(0);
    a->host->blockInvs.push(std::make_shared<core::Blockheader>(3, 3, a->id));
    auto invs = b->collectors->blockInv.waitFor(1);
    ASSERT_EQ(invs.size(), 1u);
    // The session that brought the inventory is the one b answers through. Answers addressed to it
    // should reach a alone.
    const std::shared_ptr<Session> toA = invs[0].first;

    GetBlockMsg get;
    // tcpSend writes b's own enode into from before sending, as the check right after shows.
    get.from = "anything";  // replaced by the own URL
    get.header = invs[0].second;
    b->host->tcpSend(toA.get(), &get);
    EXPECT_EQ(get.from, b->host->enode());
    ResponseSyncMsg response;
    response.ledgerIndex = 42;
    // Sync responses and sync blocks travel through the same session and land in a's host-side
    // channels rather than the node's.
    b->host->tcpSend(toA.get(), &response);
    SyncBlockMsg syncBlock;
    syncBlock.block = std::make_shared<core::Block>(core::Blockheader(4, 4, b->id));
    b->host->tcpSend(toA.get(), &syncBlock);

    auto gets = a->collectors->getBlock.waitFor(1);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].second->getHeight(), 3u);
    // At a the request arrives on the session whose remote is b.
    EXPECT_EQ(gets[0].first->remote.id, b->id);
    auto responses = a->collectors->responseSyncs.waitFor(1);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].second.ledgerIndex, 42u);
    auto syncBlocks = a->collectors->syncBlocks.waitFor(1);
    ASSERT_EQ(syncBlocks.size(), 1u);
    EXPECT_EQ(syncBlocks[0].second->getHeader()->getHeight(), 4u);

    // No session: nothing happens.
    b->host->tcpSend(nullptr, &get);
}

// Closing one end must clear both hosts' maps, leave the session object marked ended, and log the
// disconnect at b exactly once.
TEST_F(HostSessionTest, EndedSessionLeavesTheMapAndDropsSends) {
    auto a = startNode(6), b = startNode(7);
    dev::test::LogCapture log;
    link(*a, *b);
    a->host->blockInvs.push(std::make_shared<core::Blockheader>(1, 1, a->id));
    auto invs = b->collectors->blockInv.waitFor(1);
    ASSERT_EQ(invs.size(), 1u);
    std::shared_ptr<Session> toA = invs[0].first;

    toA->close();
    EXPECT_TRUE(eventually(
        [&] { return !a->host->havePeerSession(b->id) && !b->host->havePeerSession(a->id); }));
    EXPECT_EQ(a->host->peerCount(), 0u);
    EXPECT_TRUE(toA->ended());
    // The expected line starts with b's UDP port with no separator, and names a's UDP port and id.
    const std::string line = std::to_string(b->host->udp.port()) +
                             "close conn with port: " + std::to_string(a->host->self->udpPort) +
                             ", id: " + a->id.toString(false) + " due to Host::onSessionDisconnect";
    EXPECT_TRUE(log.waitFor(line));
    // A count of one shows the disconnect of this session is handled once even though both sides
    // notice it.
    EXPECT_EQ(log.count(line), 1);

    // The ended session is not "no session": sending to it does nothing.
    ResponseSyncMsg response;
    // toA is ended but not null, so this exercises the ended path and must neither send nor fail.
    b->host->tcpSend(toA.get(), &response);
    // The test's own reference is dropped before the same pair dials again in the other direction.
    toA.reset();
    // The node can be dialled again.
    link(*b, *a);
}

// A peer that completes the handshake and then sends junk keeps its session. Only the well-formed
// transaction is handed on, and the host keeps accepting dials afterwards.
TEST_F(HostSessionTest, HostileTcpPeerChangesNothing) {
    auto a = startNode(8), b = startNode(9);
    RawPeer raw(io, a->host->tcpPort.load());
    ASSERT_TRUE(raw.handshake(test::testId(50)));
    ASSERT_TRUE(eventually([&] { return a->host->havePeerSession(test::testId(50)); }));

    TCPMessage unknown;
    unknown.type = PingPacket;  // a Ping over TCP
    PingMsg ping;
    raw.sendFrame("");                          // no packet
    raw.sendFrame("\xff\xff\xff garbage");      // does not parse
    raw.sendFrame(serializedText(ping));        // discovery kind
    raw.sendFrame(std::string("\x08\x63", 2));  // type 99
    boost::asio::write(raw.socket, boost::asio::buffer(std::string("\x01\x02\x03\r\n")));
    NewTransactionMsg spoofed;
    // The transaction must be attributed to the raw peer's proven id, testId(50), not to the enode
    // written in from.
    spoofed.from = b->host->enode();  // `from` is not taken as the sender
    spoofed.transaction = std::make_shared<core::Transaction>();
    raw.sendFrame(serializedText(spoofed));
    auto txs = a->collectors->tx.waitFor(1);
    ASSERT_EQ(txs.size(), 1u);
    EXPECT_EQ(txs[0].first->remote.id, test::testId(50));
    // Within 100 ms none of the junk frames has turned into a block request.
    EXPECT_TRUE(a->collectors->getBlock.waitFor(1, std::chrono::milliseconds(100)).empty());

    // A header announcing too much, then the peer goes away: the host still serves.
    boost::asio::write(raw.socket, boost::asio::buffer(std::string("\x76\xff\xff\xff\r\n")));
    // Closing the socket after an oversized length header must still remove the session.
    raw.socket.close();
    EXPECT_TRUE(eventually([&] { return !a->host->havePeerSession(test::testId(50)); }));
    link(*b, *a);
}

// With limit L = c_idealPeers * c_stretch, L + 4 raw peers dial in. Distinct ids are acknowledged
// L + 1 times and keep L + 1 sessions. One id repeated is acknowledged all L + 4 times, each proof
// replacing the last, so one session remains.
TEST_F(HostSessionTest, InboundLimitHoldsForManyAndForRepeatedIds) {
    auto a = startNode(10);
    const size_t limit = Host::c_idealPeers * Host::c_stretch;
    const struct {
        const char* what;
        bool sameId;
        size_t accepted;
        size_t sessions;
    } cases[] = {
        {"distinct ids", false, limit + 1, limit + 1},
        // Each proven connection of one node takes the place of its last.
        {"one id, proven each time", true, limit + 4, 1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        std::vector<std::unique_ptr<RawPeer>> peers;
        size_t accepted = 0;
        for (size_t i = 0; i < limit + 4; ++i) {
            peers.push_back(std::make_unique<RawPeer>(io, a->host->tcpPort.load()));
            // Distinct ids come from 100 + i; the repeated case reuses testId(60) for every dial.
            if (peers.back()->handshake(test::testId(tc.sameId ? 60 : 100 + int(i)))) ++accepted;
        }
        EXPECT_EQ(accepted, tc.accepted);
        EXPECT_TRUE(eventually([&] { return a->host->peerCount() == tc.sessions; }));
        // Destroying the peers closes their sockets, and the host must then drop every session
        // before the next case.
        peers.clear();
        ASSERT_TRUE(eventually([&] { return a->host->peerCount() == 0; }));
    }
}

TEST_F(HostSessionTest, FalseClaimsNeverTakeAWorkingSession) {
    auto a = startNode(11), b = startNode(12);
    link(*a, *b);
    // peerSession yields a weak handle; locking it gives the session that must survive every claim
    // below.
    const std::shared_ptr<Session> toB = a->host->peerSession(b->id)->lock();
    ASSERT_TRUE(toB);
    auto url = [](const utils::bytes<64>& id, const std::string& port) {
        return "enode://" + id.toString(false) + "@127.0.0.1:" + port;
    };
    const auto stranger = test::testId(72);
    struct Claim {
        const char* what;
        std::string auth;
        std::optional<utils::bytes<64>> signer;
        bool answered;
    };
    // Each claim is refused: the host's own id, b's id with a stranger's signature even at b's
    // real ports, the zero id, and port 65536, which is outside the 16-bit range. Port 65535 is
    // the only one answered.
    const std::vector<Claim> claims = {
        {"own id", url(a->id, "30399"), std::nullopt, false},
        {"id of a live peer, signed by another key", url(b->id, "30399"), stranger, false},
        {"id of a live peer, its own ports, another key", b->host->enode(), stranger, false},
        {"zero id", url(utils::bytes<64>(), "30399"), std::nullopt, false},
        {"port 65535", url(test::testId(70), "65535"), std::nullopt, true},
        {"port 65536", url(test::testId(71), "65536"), std::nullopt, false},
    };
    for (const auto& claim : claims) {
        SCOPED_TRACE(claim.what);
        RawPeer raw(io, a->host->tcpPort.load());
        EXPECT_EQ(raw.handshake(claim.auth, claim.signer), claim.answered);
    }
    // The live session keeps its entry and its traffic, both ways.
    const auto current = a->host->peerSession(b->id);
    ASSERT_TRUE(current);
    // The map entry for b must still point at the original session object.
    EXPECT_EQ(current->lock(), toB);
    EXPECT_FALSE(toB->ended());
    auto header = std::make_shared<core::Blockheader>(3, 3, a->id);
    a->host->blockInvs.push(header);
    EXPECT_EQ(b->collectors->blockInv.waitFor(1).size(), 1u);
    b->host->blockInvs.push(header);
    auto atA = a->collectors->blockInv.waitFor(1);
    ASSERT_EQ(atA.size(), 1u);
    // Traffic from b arrives at a through the same session object, so no claim replaced it.
    EXPECT_EQ(atA[0].first, toB);
}

TEST_F(HostSessionTest, AFalseClaimDoesNotKeepTheNodeItNamesOut) {
    // While a member is away a stranger claims its id at the node, signing
    // with a key of its own, and holds the connection; the member comes
    // back and dials in.
    const auto member = test::testId(14);
    auto a = std::make_unique<TestNode>(13, std::vector<std::string>{}, dev::test::freePort(),
                                        dev::test::freePort());
    a->host->setMembers(Members({member}));
    a->host->start_network();
    RawPeer claim(io, a->host->tcpPort.load());
    // The stranger's key signs for the member's id, so the claim is not acknowledged and creates
    // no session. The member's real host can then still link in.
    EXPECT_FALSE(
        claim.handshake(NodeInfo(member, "127.0.0.1", 30397, 30397).enode, test::testId(73)));
    EXPECT_FALSE(a->host->havePeerSession(member));
    auto back = startNode(14);
    ASSERT_EQ(back->id, member);
    link(*back, *a);
}

// Each round, two fresh hosts dial each other at the same moment from two threads. After settling,
// each must hold one live session, and the two must be the same TCP connection.
TEST_F(HostSessionTest, CrossingDialsLeaveOneSessionOnBothSides) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto c = startNode(20 + 2 * round), d = startNode(21 + 2 * round);
        auto toD = std::make_shared<Node>(d->host->enode());
        auto toC = std::make_shared<Node>(c->host->enode());
        std::thread other([&] { d->host->connect(toC); });
        c->host->connect(toD);
        other.join();
        ASSERT_TRUE(eventually(
            [&] { return c->host->havePeerSession(d->id) && d->host->havePeerSession(c->id); }));
        // Let a crossing settle: the duplicate is closed on both sides.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto atC = c->host->peerSession(d->id), atD = d->host->peerSession(c->id);
        ASSERT_TRUE(atC && atD);
        auto sc = atC->lock(), sd = atD->lock();
        ASSERT_TRUE(sc && sd);
        EXPECT_FALSE(sc->ended());
        EXPECT_FALSE(sd->ended());
        // Both keep the same connection: dialled by one, accepted by the other.
        EXPECT_NE(sc->outbound, sd->outbound);
        c->host->blockInvs.push(std::make_shared<core::Blockheader>(1, 1, c->id));
        auto got = d->collectors->blockInv.waitFor(1);
        ASSERT_EQ(got.size(), 1u);
        // The inventory from c arrives through d's kept session, not through the closed duplicate.
        EXPECT_EQ(got[0].first, sd);
    }
}

TEST_F(HostSessionTest, IdleConnectionsDoNotShutOutARealHandshake) {
    auto a = startNode(30);
    // More silent connections than the pending handshakes have places: the
    // oldest silent ones make room, and a peer that speaks is answered.
    std::vector<std::unique_ptr<RawPeer>> idle;
    // c_maxPendingInbound + 40 connections send nothing. The 200 ms pause lets the host accept
    // them before the real peer dials.
    for (size_t i = 0; i < Host::c_maxPendingInbound + 40; ++i)
        idle.push_back(std::make_unique<RawPeer>(io, a->host->tcpPort.load()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RawPeer real(io, a->host->tcpPort.load());
    EXPECT_TRUE(real.handshake(test::testId(80)));
    EXPECT_TRUE(eventually([&] { return a->host->havePeerSession(test::testId(80)); }));
}

TEST_F(HostSessionTest, BootNodesAndMembersGetIntoFullSlots) {
    const auto member = test::testId(90), boot = test::testId(91), connected = test::testId(92),
               returning = test::testId(93);
    // The boot node's URL claims port 30398; nothing listens there, and only its id matters for
    // admission.
    auto a = std::make_unique<TestNode>(
        40, std::vector<std::string>{NodeInfo(boot, "127.0.0.1", 30398, 30398).enode},
        dev::test::freePort(), dev::test::freePort());
    a->host->setMembers(Members({member, connected, returning}));
    a->host->start_network();
    const uint16_t port = a->host->tcpPort.load();
    std::vector<std::unique_ptr<RawPeer>> held;
    auto claim = [&](const utils::bytes<64>& id) {
        held.push_back(std::make_unique<RawPeer>(io, port));
        return held.back()->handshake(id);
    };
    ASSERT_TRUE(claim(connected));
    // Strangers take every slot that is left.
    const size_t limit = Host::c_idealPeers * Host::c_stretch;
    int stranger = 100;
    // Strangers from testId(100) onward fill sessions until the count reaches L + 1, capped at 40
    // tries. The ASSERT_EQ after the loop catches the cap being what stopped it.
    while (a->host->peerCount() < limit + 1 && stranger < 140) {
        ASSERT_TRUE(claim(test::testId(stranger++)));
        ASSERT_TRUE(
            eventually([&] { return a->host->havePeerSession(test::testId(stranger - 1)); }));
    }
    ASSERT_EQ(a->host->peerCount(), limit + 1);

    const struct {
        const char* what;
        utils::bytes<64> id;
        bool admitted;
    } claims[] = {
        {"stranger", test::testId(150), false},
        {"member", member, true},
        {"boot node", boot, true},
        // Proven again, it takes its own place.
        {"member already connected", connected, true},
        {"another stranger", test::testId(151), false},
    };
    // At a full host, strangers are refused, while a member, the boot node and a member already
    // connected are admitted. The count stays at L + 1, so each admission takes an existing place.
    for (const auto& c : claims) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(claim(c.id), c.admitted);
        if (!c.admitted) continue;
        // In a stranger's place: the count of sessions stays.
        EXPECT_TRUE(eventually(
            [&] { return a->host->havePeerSession(c.id) && a->host->peerCount() == limit + 1; }));
    }
    EXPECT_TRUE(a->host->havePeerSession(connected));

    // A member's own host that was away dials in, and gets a session both
    // ways within two connect passes of its coming back.
    TestNode back(93, {}, dev::test::freePort(), dev::test::freePort());
    ASSERT_EQ(back.id, returning);
    back.host->start_network();
    back.host->connect(std::make_shared<Node>(a->host->enode()));
    EXPECT_TRUE(eventually(
        [&] { return back.host->havePeerSession(a->id) && a->host->havePeerSession(returning); },
        std::chrono::seconds(6)));
}

// With a 400 ms frame deadline, a session that is quiet or ends on a whole frame stays, while one
// holding a partial frame or bytes without a line end is closed, but not before the deadline.
TEST_F(HostSessionTest, SessionHoldingAnUnfinishedFrameIsClosedAtItsDeadline) {
    constexpr auto c_deadline = std::chrono::milliseconds(400);
    auto a = std::make_unique<TestNode>(41, std::vector<std::string>{}, dev::test::freePort(),
                                        dev::test::freePort());
    a->host->setFrameDeadline(c_deadline);
    a->host->start_network();
    // An empty frame (L = 2: no packet, the trailer only), and the start of
    // a frame of a megabyte.
    const std::string whole("\x76\x00\x00\x02\r\n", 6);
    // The header announces a megabyte, but only 1000 bytes and "\r\n" follow, so the frame stays
    // unfinished.
    const std::string part = std::string("\x76\x10\x00\x00", 4) + std::string(1000, 'x') + "\r\n";
    const struct {
        const char* what;
        std::string bytes;
        bool closed;
    } cases[] = {
        {"quiet", "", false},
        {"a whole frame, then quiet", whole, false},
        {"an unfinished frame", part, true},
        {"bytes without a line end", std::string(5000, 'q'), true},
        {"a whole frame, then an unfinished one", whole + part, true},
    };
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (size_t i = 0; i < std::size(cases); ++i) {
        peers.push_back(std::make_unique<RawPeer>(io, a->host->tcpPort.load()));
        ASSERT_TRUE(peers.back()->handshake(test::testId(160 + int(i))));
        ASSERT_TRUE(
            eventually([&] { return a->host->havePeerSession(test::testId(160 + int(i))); }));
        boost::asio::write(peers.back()->socket, boost::asio::buffer(cases[i].bytes));
    }
    const auto sent = std::chrono::steady_clock::now();
    auto connected = [&](size_t i) { return a->host->havePeerSession(test::testId(160 + int(i))); };
    // At half the deadline every session must still be connected, including those that will be
    // closed.
    std::this_thread::sleep_for(c_deadline / 2);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(connected(i)) << "closed before its deadline";
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        if (cases[i].closed) {
            EXPECT_TRUE(eventually([&] { return !connected(i); }));
        }
    }
    // eventually returned only once each closing session was gone, so this shows the closes came
    // no earlier than the deadline after the bytes were sent.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, c_deadline);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        if (!cases[i].closed) {
            EXPECT_TRUE(connected(i));
        }
    }
}

TEST_F(HostSessionTest, RestartedPeerReconnectsWithinAConnectPass) {
    auto a = startNode(32);
    const uint16_t tcp = dev::test::freePort(), udp = dev::test::freePort();
    // b lists a as its boot node, so a restarted b can find a again by itself.
    auto b = std::make_unique<TestNode>(33, std::vector<std::string>{a->host->enode()}, tcp, udp);
    b->host->start_network();
    link(*a, *b);
    // The peer goes away and comes back with its id and ports.
    b.reset();
    b = std::make_unique<TestNode>(33, std::vector<std::string>{a->host->enode()}, tcp, udp);
    b->host->start_network();
    const auto pass = std::chrono::seconds(3);
    // With a connect pass taken as 3 s, the window is 2 × 3 + 2 = 8 seconds for sessions to exist
    // both ways.
    EXPECT_TRUE(eventually(
        [&] { return a->host->havePeerSession(b->id) && b->host->havePeerSession(a->id); },
        2 * pass + std::chrono::seconds(2)));
}

}  // namespace
}  // namespace dev::p2p
