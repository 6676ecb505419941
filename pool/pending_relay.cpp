#include "pool/pending_relay.h"

#include <utility>

#include "p2p/tcp_message.h"

namespace dev::core {

PendingRelay::PendingRelay(std::shared_ptr<p2p::Host> host, std::size_t capacity)
    : m_host(std::move(host)), m_capacity(capacity) {}

PendingRelay::~PendingRelay() {
    stop();
}

void PendingRelay::add(const Transactions& transactions) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& transaction : transactions) {
        if (!transaction) continue;
        if (m_waiting.size() >= m_capacity) m_waiting.pop_front();
        m_waiting.push_back(transaction);
    }
}

void PendingRelay::add(const std::shared_ptr<Transaction>& transaction) {
    add(Transactions{transaction});
}

std::size_t PendingRelay::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiting.size();
}

void PendingRelay::start() {
    if (m_thread.joinable()) return;
    // Owned by the relay; ends when stop() sets m_stopping.
    m_thread = std::thread([this] { relayLoop(); });
}

void PendingRelay::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_waiting.clear();
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void PendingRelay::relayLoop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_wake.wait_for(lock, c_relayPoll, [this] { return m_stopping; })) return;
            if (m_waiting.empty()) continue;
        }
        if (m_host->peerCount() == 0) continue;
        Transactions batch;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            while (!m_waiting.empty() && batch.size() < c_relayBatch) {
                batch.push_back(std::move(m_waiting.front()));
                m_waiting.pop_front();
            }
        }
        p2p::NewTransactionMsg packet;
        for (const auto& transaction : batch) {
            packet.transaction = transaction;
            m_host->tcpBroadcast(&packet);
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_wake.wait_for(lock, c_relayPause, [this] { return m_stopping; })) return;
    }
}

}  // namespace dev::core
