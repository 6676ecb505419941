#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace dev::crypto {

// SM2 nonces made ahead of time by a thread of its own: a random k in
// [1, n-1] and the x coordinate of k·G, the one costly step of a signature
// that does not depend on the message. k·G goes through the library's
// constant-time ladder, as in its own signing. Each nonce is handed out
// once, and every place that held it is wiped.
//
// Threads: the producing thread is owned by the pool, started by the
// constructor and joined by the destructor; it waits on m_space while the
// stock is full and ends once m_stopping is set. m_mutex guards m_stock,
// m_count and m_stopping. take and size may be called from any thread.
class NoncePool {
public:
    struct Nonce {
        std::array<uint8_t, 32> k;  // big-endian
        std::array<uint8_t, 32> x;  // x of k·G, big-endian
        ~Nonce();
    };

    explicit NoncePool(std::size_t capacity);
    ~NoncePool();
    NoncePool(const NoncePool&) = delete;
    NoncePool& operator=(const NoncePool&) = delete;

    // Moves one nonce into out; false when the stock is empty.
    bool take(Nonce& out);
    std::size_t size() const;

private:
    void run();

    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_space;
    std::vector<Nonce> m_stock;  // m_capacity places, the first m_count filled
    std::size_t m_count = 0;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace dev::crypto
