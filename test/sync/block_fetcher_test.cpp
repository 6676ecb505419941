/*
 * Checks BlockFetcher::fromNamesPeer against a table of `from` texts and session ids. A text names
 * the peer only as a full enode URL carrying exactly the session's 128-digit id followed by an
 * address; a `?discport` suffix is still accepted.
 */
#include "sync/block_fetcher.h"

#include <gtest/gtest.h>

#include <string>

namespace dev::core::test {
namespace {

// Which `from` texts count as naming the session's peer.
TEST(SyncSender, FromMustNameTheSessionPeer) {
    const std::string peerHex(127, 'a');
    // After 127 'a's the id ends in 'b', so the upper-case 'B' row and the 127-digit truncation
    // each differ from the true id in just that last digit.
    const utils::bytes<64> peer(peerHex + "b");
    const utils::bytes<64> other(std::string(128, 'c'));
    const std::string id = peer.toString(false);
    struct Case {
        std::string from;
        utils::bytes<64> session;
        bool named;
    };
    const Case cases[] = {
        {"enode://" + id + "@127.0.0.1:30401?discport=30402", peer, true},
        {"enode://" + id + "@127.0.0.1:30401", peer, true},
        {"enode://" + id + "@127.0.0.1:30401", other, false},
        {"enode://" + id + "0@127.0.0.1:30401", peer, false},
        {"enode://" + id, peer, false},
        {"enode://" + peerHex + "B@127.0.0.1:30401", peer, false},
        {"enode://" + id.substr(0, 127) + "@127.0.0.1:30401", peer, false},
        {"", peer, false},
        {"enode://" + std::string(128, '0') + "@127.0.0.1:30401", utils::bytes<64>(), false},
    };
    // The failing `from` text is streamed so the broken row shows.
    for (const auto& c : cases)
        EXPECT_EQ(BlockFetcher::fromNamesPeer(c.from, c.session), c.named) << c.from;
}

}  // namespace
}  // namespace dev::core::test
