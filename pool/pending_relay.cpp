/*
 * Keeps a bounded queue of transactions, numbered in the order added, and has one background
 * thread that hands each open peer session whatever it has not yet been given. add() stamps and
 * numbers entries under the mutex. On each poll, relayRound() drops entries older than c_relayKeep
 * and takes a snapshot of the host's open sessions. It then sends each session at most one batch,
 * starting from that peer's mark. A round that sent anything is followed by a short pause before
 * the next poll.
 */
#include "pool/pending_relay.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "p2p/tcp_message.h"

namespace dev::core {

PendingRelay::PendingRelay(std::shared_ptr<p2p::Host> host, std::size_t capacity)
    : m_host(std::move(host)), m_capacity(capacity) {}

PendingRelay::~PendingRelay() {
    // Joins the relay thread before the members it reads are destroyed.
    stop();
}

void PendingRelay::add(const Transactions& transactions) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& transaction : transactions) {
        if (!transaction) continue;
        // Numbers keep running after a drop, so the front's number can pass a peer's mark.
        if (m_waiting.size() >= m_capacity) m_waiting.pop_front();
        m_waiting.push_back({transaction, m_added++, now});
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
    // Joined outside the lock, since the relay thread takes m_mutex to see the stop mark.
    if (m_thread.joinable()) m_thread.join();
}

void PendingRelay::relayLoop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_wake.wait_for(lock, c_relayPoll, [this] { return m_stopping; })) return;
        }
        // A round that sent nothing goes straight back to polling, without the pause.
        if (!relayRound()) continue;
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_wake.wait_for(lock, c_relayPause, [this] { return m_stopping; })) return;
    }
}

bool PendingRelay::relayRound() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        while (!m_waiting.empty() && now - m_waiting.front().added > c_relayKeep)
            m_waiting.pop_front();
        if (m_waiting.empty()) {
            // With nothing waiting, the marks go too; later numbers lie past every old mark.
            m_given.clear();
            return false;
        }
    }
    std::vector<std::pair<std::string, std::shared_ptr<p2p::Session>>> open;
    {
        std::lock_guard<std::mutex> lock(m_host->sessionsMutex);
        for (const auto& [id, weak] : m_host->sessions)
            if (auto session = weak.lock(); session && !session->ended())
                open.emplace_back(id, std::move(session));
    }
    // Marks are kept for open sessions only: a peer that comes back is
    // given the list again, which its pool takes once.
    std::unordered_map<std::string, uint64_t> given;
    bool sent = false;
    p2p::NewTransactionMsg packet;
    for (const auto& [id, session] : open) {
        const auto mark = m_given.find(id);
        uint64_t from = mark == m_given.end() ? 0 : mark->second;
        Transactions batch;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // stop() may have cleared the list meanwhile.
            if (m_waiting.empty()) break;
            // Numbers run on without a gap from the front's.
            from = std::max(from, m_waiting.front().number);
            for (auto at = m_waiting.begin() + (from - m_waiting.front().number);
                 at != m_waiting.end() && batch.size() < c_relayBatch; ++at)
                batch.push_back(at->transaction);
        }
        for (const auto& transaction : batch) {
            packet.transaction = transaction;
            // Sent without m_mutex; the snapshot's shared pointer keeps the session alive.
            m_host->tcpSend(session.get(), &packet);
        }
        given[id] = from + batch.size();
        sent = sent || !batch.empty();
    }
    // Only sessions open in this round keep a mark.
    m_given.swap(given);
    return sent;
}

}  // namespace dev::core
