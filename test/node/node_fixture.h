#pragma once

#include <algorithm>
#include <boost/filesystem/path.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chain/genesis.h"
#include "chain/vote.h"
#include "crypto/gkey.h"
#include "db/database_kind.h"
#include "node/client.h"
#include "test/support/eventually.h"
#include "test/support/free_port.h"
#include "test/support/keys.h"
#include "utils/timestamp.h"

namespace dev::core::test {

using dev::test::freePort;
using dev::test::freePortRun;

// Keys, ports and one genesis configuration for a small network whose first
// `sealers` members vote in the genesis block and serve as boot nodes.
struct TestNetwork {
    std::vector<std::unique_ptr<crypto::KeyFace>> keys;
    std::vector<uint16_t> ports;
    Genesis genesis;
    std::vector<std::shared_ptr<Client>> nodes;
    // Where members keep their stores when built on LevelDB (dataRoot/node<i>).
    boost::filesystem::path dataRoot;
    // The block transaction limit of members built from now on; the
    // transaction pool holds eight blocks' worth.
    uint32_t blockTxLimit = 64;

    TestNetwork(int members, int sealers, int slotSeconds, uint64_t genesisDelay) {
        genesis.meta.timestamp = utils::nowSecondTimestamp() + genesisDelay;
        genesis.meta.slotSeconds = slotSeconds;
        genesis.meta.extraData = "0x" + std::string(64, '0');
        for (int i = 0; i < members; ++i) {
            keys.push_back(dev::test::randomKey());
            ports.push_back(freePort());
        }
        for (int i = 0; i < sealers; ++i) {
            genesis.meta.votes.push_back(std::make_shared<Vote>(keys[i].get(), "1"));
            genesis.meta.bootNodes.push_back(enode(i));
        }
    }
    ~TestNetwork() {
        // Stopped together first, so no node waits on a peer that is gone.
        for (auto& node : nodes) node->stop();
        nodes.clear();
    }

    std::string enode(int i) const {
        return "enode://" + keys[i]->getPublicKey().toString(false) +
               "@127.0.0.1:" + std::to_string(ports[i]) + "?discport=" + std::to_string(ports[i]);
    }

    // Builds member i (not started); HTTP off, in-memory store unless a data
    // root is set. `bootNodes`, when given, replaces the genesis boot nodes
    // (they are not part of the genesis block).
    std::shared_ptr<Client> build(int i, const std::vector<std::string>* bootNodes = nullptr) {
        Genesis copy = genesis;
        copy.key = keys[i].get();
        if (bootNodes) copy.meta.bootNodes = *bootNodes;
        const bool disk = !dataRoot.empty();
        const auto dir = disk ? dataRoot / ("node" + std::to_string(i)) : boost::filesystem::path();
        auto node = std::make_shared<Client>(
            ports[i], ports[i], false, "127.0.0.1", 0, keys[i].get(), "", dir, copy,
            disk ? db::DatabaseKind::LevelDB : db::DatabaseKind::MemoryDB, blockTxLimit);
        nodes.push_back(node);
        return node;
    }
    std::shared_ptr<Client> start(int i, const std::vector<std::string>* bootNodes = nullptr) {
        auto node = build(i, bootNodes);
        node->start_network(false);
        return node;
    }
    // Stops a started member and lets it go, closing its store.
    void drop(const std::shared_ptr<Client>& node) {
        node->stop();
        nodes.erase(std::remove(nodes.begin(), nodes.end(), node), nodes.end());
    }
};

}  // namespace dev::core::test
