#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "chain/transaction.h"
#include "p2p/host.h"

namespace dev::core {

// Transactions this node holds for its clients that its peers may lack: the
// ones acknowledged while no session was open, the ones the journal gave
// back at the start and those of blocks that left the head chain. Each goes
// to every session open when it is added and to every session that opens
// within c_relayKeep after that, once per peer, a batch at a time, so that a
// long list neither floods a send queue nor holds up a peer's receive loop
// for long. The sessions of a restart open one after another: a list handed
// only to the first would reach no sealer but that one.
//
// Threads: add() and size() from any thread; `m_mutex` guards the list and
// the stop mark. The relay thread, owned here, started by start() and ended
// by stop() (or the destructor), looks at the sessions every c_relayPoll,
// alone keeps what each peer was given, and sends without holding the mutex.
class PendingRelay {
public:
    // How often the relay thread looks at the sessions.
    static constexpr std::chrono::milliseconds c_relayPoll{100};
    // Transactions sent to one session in one go, and the pause after a
    // round that sent any.
    static constexpr std::size_t c_relayBatch = 1024;
    static constexpr std::chrono::milliseconds c_relayPause{20};
    // How long a transaction waits for sessions that open after it came.
    static constexpr std::chrono::seconds c_relayKeep{60};

    // The host must outlive the relay (stop() before the host stops). At
    // most `capacity` transactions wait; past it the oldest is dropped, as
    // the pool still holds it.
    PendingRelay(std::shared_ptr<p2p::Host> host, std::size_t capacity);
    ~PendingRelay();
    PendingRelay(const PendingRelay&) = delete;
    PendingRelay& operator=(const PendingRelay&) = delete;

    void add(const Transactions& transactions);
    void add(const std::shared_ptr<Transaction>& transaction);
    // Transactions that wait for a session still to open.
    std::size_t size() const;

    // Starts the relay thread; once.
    void start();
    // Ends the relay thread; what waits is dropped. Idempotent.
    void stop();

private:
    struct Waiting {
        std::shared_ptr<Transaction> transaction;
        uint64_t number;  // in the order added, from 0
        std::chrono::steady_clock::time_point added;
    };

    void relayLoop();
    // Sends each open session what it was not given yet; whether any went.
    bool relayRound();

    const std::shared_ptr<p2p::Host> m_host;
    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Waiting> m_waiting;
    uint64_t m_added = 0;
    bool m_stopping = false;
    // Per peer (node id), the number of the first transaction it was not
    // given. Relay thread only.
    std::unordered_map<std::string, uint64_t> m_given;
    std::thread m_thread;
};

}  // namespace dev::core
