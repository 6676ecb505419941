#pragma once

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <string>

#include "node/test_network.h"

namespace dev::core {

// A data root that keeps one test network on disk, so that later processes,
// and several at once, run that same network: the same keys, genesis votes
// and genesis time, on the same ports. Its layout:
//   DIR/network.json   {"firstHttpPort":H,"firstPort":P,"genesisTimestamp":T,
//                       "votes":[the JSON forms of the four genesis votes]}
//   DIR/keys/node<i>/  the key files of node i ("private_key.pem",
//                      "public_key.pem", as a key store writes them)
//   DIR/node<i>/       the chain of node i, made by the node when it runs
// Nothing else may be in it.
struct TestNetworkRoot {
    TestNetworkKeys keys;
    uint64_t genesisTimestamp = 0;
    uint16_t firstPort = 0;
    uint16_t firstHttpPort = 0;
};

// Opens the network kept in `root`. A missing root or an empty directory
// first gets a new network: fresh keys, the genesis `genesisDelay` seconds
// from now and the given ports. The new root is written beside it and put
// in place in one rename, so processes that start on one new root together
// all end up on the network of whichever came first. Returns an empty text
// and fills `opened`, or returns why the root cannot be used (it holds
// something else, its files do not read back as one network, or it was made
// for other ports) and leaves `opened` as it was. Touches no chain.
std::string openTestNetworkRoot(const boost::filesystem::path& root, uint16_t firstPort,
                                uint16_t firstHttpPort, uint64_t genesisDelay,
                                TestNetworkRoot& opened);

}  // namespace dev::core
