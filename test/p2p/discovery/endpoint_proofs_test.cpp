#include "p2p/discovery/endpoint_proofs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace dev::p2p {
namespace {

using namespace std::chrono_literals;
using Clock = EndpointProofs::Clock;

const std::string c_ip = "127.0.0.1";

TEST(EndpointProofsTest, OnlyAPongToAPingOfOursProves) {
    const Clock::time_point t0 = Clock::now();
    const struct {
        const char* name;
        bool pinged;
        Clock::duration pongAfter;
        bool answers;
        Clock::duration askedAfter;  // since the Pong
        bool proven;
    } cases[] = {
        {"pong without a ping", false, 1ms, false, 1ms, false},
        {"pong in time", true, 1s, true, 1s, true},
        {"pong as late as allowed", true, EndpointProofs::c_pongWait, true, 1ms, true},
        {"pong too late", true, EndpointProofs::c_pongWait + 1ms, false, 1ms, false},
        {"proof near its end", true, 1ms, true, EndpointProofs::c_proofLifetime, true},
        {"proof expired", true, 1ms, true, EndpointProofs::c_proofLifetime + 1ms, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EndpointProofs proofs;
        const auto token = tc.pinged ? *proofs.pinged(c_ip, 40000, t0) : std::string(16, 'x');
        const auto pong = t0 + tc.pongAfter;
        EXPECT_EQ(proofs.answered(c_ip, 40000, token, pong), tc.answers);
        EXPECT_EQ(proofs.proven(c_ip, 40000, pong + tc.askedAfter), tc.proven);
        // Another port or address of the same host is not proven with it.
        EXPECT_FALSE(proofs.proven(c_ip, 40001, pong));
        EXPECT_FALSE(proofs.proven("127.0.0.2", 40000, pong));
    }
}

TEST(EndpointProofsTest, APongProvesOnlyWithTheTokenOfItsPing) {
    const Clock::time_point t0 = Clock::now();
    EndpointProofs other;
    const auto foreign = *other.pinged(c_ip, 40000, t0);
    const struct {
        const char* name;
        std::function<std::string(const std::string&)> echo;
        bool proves;
    } cases[] = {
        {"the Ping's token", [](const std::string& t) { return t; }, true},
        {"no token", [](const std::string&) { return std::string(); }, false},
        {"one byte changed", [](std::string t) { return t[0] ^= 1, t; }, false},
        {"cut short", [](const std::string& t) { return t.substr(0, t.size() - 1); }, false},
        {"another node's token", [&](const std::string&) { return foreign; }, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EndpointProofs proofs;
        const auto token = *proofs.pinged(c_ip, 40000, t0);
        EXPECT_EQ(token.size(), EndpointProofs::c_tokenSize);
        // A second Ping while the first awaits its Pong carries the same token.
        EXPECT_EQ(*proofs.pinged(c_ip, 40000, t0 + 1ms), token);
        EXPECT_EQ(proofs.answered(c_ip, 40000, tc.echo(token), t0 + 2ms), tc.proves);
        EXPECT_EQ(proofs.proven(c_ip, 40000, t0 + 3ms), tc.proves);
    }
    // Fresh tokens for a Ping that no longer waits, and for another endpoint.
    EndpointProofs proofs;
    const auto first = *proofs.pinged(c_ip, 40000, t0);
    EXPECT_NE(*proofs.pinged(c_ip, 40001, t0), first);
    EXPECT_NE(*proofs.pinged(c_ip, 40000, t0 + EndpointProofs::c_pongWait + 1ms), first);
}

TEST(EndpointProofsTest, NeighborsAnswerOnlyAFindnodeSentThereAndOnlyOnce) {
    const Clock::time_point t0 = Clock::now();
    EndpointProofs proofs;
    EXPECT_FALSE(proofs.answersAsk(c_ip, 40000, t0));
    proofs.asked(c_ip, 40000, t0);
    EXPECT_FALSE(proofs.answersAsk(c_ip, 40001, t0 + 1ms));
    EXPECT_TRUE(proofs.answersAsk(c_ip, 40000, t0 + 1ms));
    EXPECT_FALSE(proofs.answersAsk(c_ip, 40000, t0 + 2ms));
    proofs.asked(c_ip, 40000, t0);
    EXPECT_FALSE(proofs.answersAsk(c_ip, 40000, t0 + EndpointProofs::c_answerWait + 1ms));
}

TEST(EndpointProofsTest, OnePongPerPingAndNoProofForTextThatIsNoAddress) {
    const Clock::time_point t0 = Clock::now();
    EndpointProofs proofs;
    const auto token = *proofs.pinged(c_ip, 40000, t0);
    EXPECT_TRUE(proofs.answered(c_ip, 40000, token, t0 + 1ms));
    // A second Pong answers nothing: the first one took the Ping.
    EXPECT_FALSE(proofs.answered(c_ip, 40000, token, t0 + 2ms));
    EXPECT_TRUE(proofs.proven(c_ip, 40000, t0 + 2ms));

    for (const std::string ip : {"", "localhost", "999.1.1.1", "::1"}) {
        SCOPED_TRACE(ip);
        EXPECT_FALSE(proofs.pinged(ip, 40000, t0));
        EXPECT_FALSE(proofs.answered(ip, 40000, token, t0 + 1ms));
        EXPECT_FALSE(proofs.proven(ip, 40000, t0 + 1ms));
        EXPECT_FALSE(proofs.challenge(ip, 40000, t0 + 1ms));
    }
}

TEST(EndpointProofsTest, ChallengesArePacedPerEndpointAndInAll) {
    const Clock::time_point t0 = Clock::now();
    EndpointProofs proofs;
    // One per endpoint while its Ping awaits the Pong, again once it expired.
    EXPECT_TRUE(proofs.challenge(c_ip, 40000, t0));
    EXPECT_FALSE(proofs.challenge(c_ip, 40000, t0 + 1s));
    const auto again = proofs.challenge(c_ip, 40000, t0 + EndpointProofs::c_pongWait + 1ms);
    ASSERT_TRUE(again);
    // A challenge is a Ping: its Pong proves.
    EXPECT_TRUE(proofs.answered(c_ip, 40000, *again, t0 + EndpointProofs::c_pongWait + 2ms));

    // Asks from ever new endpoints (forged sources) draw at most the pace.
    EndpointProofs flooded;
    int drawn = 0;
    for (int i = 0; i < 10 * EndpointProofs::c_challengesPerSecond; ++i)
        drawn += flooded.challenge(c_ip, static_cast<uint16_t>(41000 + i), t0 + i * 100us) ? 1 : 0;
    // 64 ms of asks: the first second's budget and what refilled meanwhile.
    EXPECT_GE(drawn, EndpointProofs::c_challengesPerSecond);
    EXPECT_LE(drawn, EndpointProofs::c_challengesPerSecond * 17 / 10);
    // After a quiet second the budget is back, and holds no more than that.
    int later = 0;
    for (int i = 0; i < 4 * EndpointProofs::c_challengesPerSecond; ++i)
        later += flooded.challenge(c_ip, static_cast<uint16_t>(50000 + i), t0 + 60s) ? 1 : 0;
    EXPECT_EQ(later, EndpointProofs::c_challengesPerSecond);
}

TEST(EndpointProofsTest, MemoryIsBoundedAndTheOldestGiveWay) {
    const Clock::time_point t0 = Clock::now();
    EndpointProofs proofs;
    const auto many = static_cast<int>(EndpointProofs::c_maxPending + 100);
    // Pings to more endpoints than there is room for, all in time.
    std::vector<std::string> tokens;
    for (int i = 0; i < many; ++i)
        tokens.push_back(*proofs.pinged(c_ip, static_cast<uint16_t>(20000 + i), t0 + i * 1us));
    const auto at = t0 + 1s;
    EXPECT_FALSE(proofs.answered(c_ip, 20000, tokens.front(), at));
    EXPECT_TRUE(proofs.answered(c_ip, static_cast<uint16_t>(20000 + many - 1), tokens.back(), at));

    // Proven endpoints likewise.
    EndpointProofs proven;
    for (int i = 0; i < static_cast<int>(EndpointProofs::c_maxProven + 100); ++i) {
        const auto port = static_cast<uint16_t>(20000 + i);
        const auto token = *proven.pinged(c_ip, port, t0 + i * 1us);
        proven.answered(c_ip, port, token, t0 + i * 1us + 1us);
    }
    EXPECT_FALSE(proven.proven(c_ip, 20000, at));
    EXPECT_TRUE(
        proven.proven(c_ip, static_cast<uint16_t>(20000 + EndpointProofs::c_maxProven + 99), at));
}

}  // namespace
}  // namespace dev::p2p
