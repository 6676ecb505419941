#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/host.h"
#include "test/p2p/host/fake_key.h"
#include "test/support/eventually.h"
#include "test/support/free_port.h"

namespace dev::p2p::test {

// Pops a channel on a thread of its own and keeps what came, until closed.
// While held it pops nothing, as a node loop busy with something else.
template <typename T, typename C = utils::Channel<T>>
class Collector {
public:
    explicit Collector(C& channel)
        : m_channel(channel), m_thread([this] {
              T item;
              while (waitUnlessHeld() &&
                     m_channel.pop(item) == boost::fibers::channel_op_status::success) {
                  std::lock_guard<std::mutex> lock(m_mutex);
                  m_items.push_back(std::move(item));
                  m_changed.notify_all();
              }
          }) {}
    ~Collector() {
        release();
        m_channel.close();
        m_thread.join();
    }
    // Pops nothing more after the item it may be taking now, until release().
    void hold() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = false;
        m_changed.notify_all();
    }
    // Waits up to `limit` for n items; returns a copy of what arrived.
    std::vector<T> waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, limit, [&] { return m_items.size() >= n; });
        return m_items;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_items.clear();
    }

private:
    bool waitUnlessHeld() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_held; });
        return true;
    }

    C& m_channel;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<T> m_items;
    bool m_held = false;
    std::thread m_thread;
};

// Node ids that differ in their first byte, so every test node is distinct.
inline utils::bytes<64> testId(int n) {
    utils::bytes<64> id;
    id.data()[0] = static_cast<uint8_t>(n + 1);
    id.data()[63] = 0x5a;
    return id;
}

// One host with the node object's channels and a consumer on each.
struct TestNode {
    TestNode(int n, const std::vector<std::string>& bootNodes, uint16_t tcpPort, uint16_t udpPort)
        : id(testId(n)), key(id) {
        host = std::make_shared<Host>(id, bootNodes, tcpPort, udpPort, &key, &newBlock, &blockInv,
                                      &getBlock, &tx, &vote, &punish, &stop);
        collectors = std::make_unique<Collectors>(*this, *host);
    }
    // Stops the host first, so that no receive loop pushes into a channel
    // whose collector is gone, and releases it last.
    ~TestNode() {
        collectors->releaseAll();
        host->stop_network();
        collectors.reset();
        host.reset();
    }

    utils::bytes<64> id;
    FakeKey key;
    std::atomic<bool> stop{false};
    NewBlockQueue newBlock;
    HeaderChannel blockInv, getBlock;
    TransactionChannel tx;
    VoteChannel vote;
    PunishChannel punish;
    std::shared_ptr<Host> host;

    struct Collectors {
        explicit Collectors(TestNode& n, Host& h)
            : newBlock(n.newBlock),
              blockInv(n.blockInv),
              getBlock(n.getBlock),
              tx(n.tx),
              vote(n.vote),
              punish(n.punish),
              requestSyncs(h.requestSyncs),
              responseSyncs(h.responseSyncs),
              syncBlocks(h.syncBlocks) {}
        Collector<NewBlockQueue::value_type, NewBlockQueue> newBlock;
        Collector<HeaderChannel::value_type> blockInv, getBlock;
        Collector<TransactionChannel::value_type, TransactionChannel> tx;
        Collector<VoteChannel::value_type> vote;
        Collector<PunishChannel::value_type> punish;
        Collector<SessionItem<RequestSyncMsg>> requestSyncs;
        Collector<SessionItem<ResponseSyncMsg>> responseSyncs;
        Collector<BlockChannel::value_type> syncBlocks;
        // Lets every held collector go on: the host stops only once its
        // receive fibers have handed on what they hold.
        void releaseAll() {
            newBlock.release();
            blockInv.release();
            getBlock.release();
            tx.release();
            vote.release();
            punish.release();
            requestSyncs.release();
            responseSyncs.release();
            syncBlocks.release();
        }
    };
    std::unique_ptr<Collectors> collectors;
};

using dev::test::eventually;

}  // namespace dev::p2p::test
