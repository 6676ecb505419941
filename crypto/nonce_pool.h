#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace dev::crypto {

// SM2 nonces made ahead of time by a thread of its own: a random k in
// [1, n-1] and the x coordinate of k·G, the one costly step of a signature
// that does not depend on the message. k·G goes through the library's
// constant-time ladder, as in its own signing. Each nonce is handed out
// once, and every place that held it is wiped.
//
// A nonce belongs to the process that made it. A child of fork drops the
// stock it inherited (a fork handler), and no process takes a nonce from a
// stock another process made (a process-id check, for copies of the
// process made without the fork handlers): parent and child never sign with
// the same k. A child starts a thread of its own only through start. When
// the process exits (std::exit, a return from main, std::quick_exit), every
// pool stops its thread and wipes its stock before the library cleans up
// after itself; no pool starts after that.
//
// Threads: the producing thread is started by start and belongs to the
// pool's current stock; it ends when the pool is destroyed or the process
// exits, joined there, and never exists in a child. Every member may be
// called from any thread, except the destructor.
class NoncePool {
public:
    struct Nonce {
        std::array<uint8_t, 32> k;  // big-endian
        std::array<uint8_t, 32> x;  // x of k·G, big-endian
        ~Nonce();
    };

    // No thread until start.
    explicit NoncePool(std::size_t capacity);
    ~NoncePool();
    NoncePool(const NoncePool&) = delete;
    NoncePool& operator=(const NoncePool&) = delete;

    // Starts this process's thread filling the stock, unless it runs
    // already. False when another thread is starting one or the process is
    // exiting; a thread that cannot be created leaves the stock empty.
    bool start();
    // Whether this process has started a thread for the pool.
    bool running() const;

    // Moves one nonce of this process into out; false when there is none.
    bool take(Nonce& out);
    std::size_t size() const;

private:
    struct Stock;
    struct Registry;
    static Registry& registry();
    static void prepareFork();
    static void parentAfterFork();
    static void childAfterFork();
    static void stopAtExit();

    const std::size_t m_capacity;
    std::atomic<Stock*> m_stock{nullptr};  // owned; null until started in this process
};

}  // namespace dev::crypto
