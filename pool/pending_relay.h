#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "chain/transaction.h"
#include "p2p/host.h"

namespace dev::core {

// Transactions this node holds for its clients that no peer was given: the
// ones acknowledged while no session was open and the ones the journal gave
// back at the start. Once a session is open they go to every open session,
// a batch at a time, so that a long list neither floods a send queue nor
// holds up a peer's receive loop for long.
//
// Threads: add() and size() from any thread; `m_mutex` guards the list and
// the stop mark. The relay thread, owned here, started by start() and ended
// by stop() (or the destructor), looks for a session every c_relayPoll and
// sends without holding the mutex.
class PendingRelay {
public:
    // How often the relay thread looks for an open session.
    static constexpr std::chrono::milliseconds c_relayPoll{100};
    // Transactions sent in one go, and the pause after each batch.
    static constexpr std::size_t c_relayBatch = 1024;
    static constexpr std::chrono::milliseconds c_relayPause{20};

    // The host must outlive the relay (stop() before the host stops). At
    // most `capacity` transactions wait; past it the oldest is dropped, as
    // the pool still holds it.
    PendingRelay(std::shared_ptr<p2p::Host> host, std::size_t capacity);
    ~PendingRelay();
    PendingRelay(const PendingRelay&) = delete;
    PendingRelay& operator=(const PendingRelay&) = delete;

    void add(const Transactions& transactions);
    void add(const std::shared_ptr<Transaction>& transaction);
    std::size_t size() const;

    // Starts the relay thread; once.
    void start();
    // Ends the relay thread; what waits is dropped. Idempotent.
    void stop();

private:
    void relayLoop();

    const std::shared_ptr<p2p::Host> m_host;
    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Transaction>> m_waiting;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace dev::core
