#include "crypto/nonce_pool.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "crypto/openssl_handles.h"

namespace dev::crypto {

namespace {

// After the library fails, the producer waits this long before it tries
// again rather than spin.
constexpr auto c_retryAfterFailure = std::chrono::milliseconds(100);

void wipe(NoncePool::Nonce& nonce) {
    OPENSSL_cleanse(nonce.k.data(), nonce.k.size());
    OPENSSL_cleanse(nonce.x.data(), nonce.x.size());
}

bool make(NoncePool::Nonce& out) {
    const EC_GROUP* group = sm2Group();
    // A context per nonce, freed (and so cleared) at the end: the ladder's
    // temporaries hold values of k.
    Owned<BN_CTX> owned(BN_CTX_secure_new());
    BN_CTX* ctx = owned.get();
    if (group == nullptr || ctx == nullptr) return false;
    Owned<EC_POINT> point(EC_POINT_new(group));
    if (!point) return false;
    BN_CTX_start(ctx);
    BIGNUM* k = BN_CTX_get(ctx);
    BIGNUM* x = BN_CTX_get(ctx);
    bool made = false;
    if (x != nullptr) {
        bool drawn = false;
        do {
            drawn = BN_priv_rand_range_ex(k, EC_GROUP_get0_order(group), 0, ctx) == 1;
        } while (drawn && BN_is_zero(k));
        // A lone factor of G with no other point: the library's ladder.
        made = drawn && EC_POINT_mul(group, point.get(), k, nullptr, nullptr, ctx) == 1 &&
               EC_POINT_get_affine_coordinates(group, point.get(), x, nullptr, ctx) == 1 &&
               BN_bn2binpad(k, out.k.data(), 32) == 32 && BN_bn2binpad(x, out.x.data(), 32) == 32;
    }
    BN_CTX_end(ctx);
    return made;
}

}  // namespace

// The nonces one process made, with the thread that makes them. m_mutex
// guards everything but pid and nextAbandoned. A stock another process made
// is abandoned, never freed: a thread of this process may still be looking
// at it, and its mutex and condition may be held by threads that do not
// exist here.
struct NoncePool::Stock {
    explicit Stock(std::size_t capacity) : places(capacity), pid(::getpid()) {}

    // Starts the thread unless the stock was stopped first.
    void launch() {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) return;
        try {
            // Belongs to the stock; ends on stopping; joined by stop.
            thread = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to be had: the stock stays empty and the key signs
            // through the library.
        }
    }

    // Ends the thread, in the process that made the stock, and wipes every
    // nonce. Any number of callers; the first joins.
    void stop() {
        std::thread ending;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            ending = std::move(thread);
        }
        space.notify_all();
        if (ending.joinable()) ending.join();
        std::lock_guard<std::mutex> lock(mutex);
        wipeAll();
    }

    void wipeAll() {
        for (Nonce& place : places) wipe(place);
        count = 0;
    }

    void run() {
        Nonce made;
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            space.wait(lock, [this] { return stopping || count < places.size(); });
            if (stopping) return;
            lock.unlock();
            const bool ok = make(made);
            lock.lock();
            if (!ok) {
                space.wait_for(lock, c_retryAfterFailure, [this] { return stopping; });
                continue;
            }
            Nonce& place = places[count++];
            place.k = made.k;
            place.x = made.x;
            wipe(made);
        }
    }

    std::mutex mutex;
    std::condition_variable space;
    std::vector<Nonce> places;  // the first count filled
    std::size_t count = 0;
    bool stopping = false;
    std::thread thread;
    const pid_t pid;
    Stock* nextAbandoned = nullptr;
};

// Every pool of the process, for the fork handlers and the exit handler,
// which it registers once. Never destroyed: the handlers run to the last.
struct NoncePool::Registry {
    std::mutex mutex;  // guards pools and locked
    std::vector<NoncePool*> pools;
    std::vector<Stock*> locked;              // stocks held across a fork
    std::atomic<bool> exiting{false};        // no pool starts once set
    std::atomic<Stock*> abandoned{nullptr};  // stocks of other processes

    // Wiped and kept, as it may be in use (see Stock). Pushed without
    // allocating, as a child of fork may not.
    void abandon(Stock* stock) {
        stock->wipeAll();
        stock->nextAbandoned = abandoned.load();
        while (!abandoned.compare_exchange_weak(stock->nextAbandoned, stock)) {
        }
    }
};

NoncePool::Registry& NoncePool::registry() {
    static Registry* made = [] {
        // The library registers its own clean-up at exit when it first
        // starts; ours, registered after it, runs before it.
        OPENSSL_init_crypto(0, nullptr);
        auto* registry = new Registry();
        std::atexit(stopAtExit);
        std::at_quick_exit(stopAtExit);
        ::pthread_atfork(prepareFork, parentAfterFork, childAfterFork);
        return registry;
    }();
    return *made;
}

// No nonce is taken or placed while the process is copied.
void NoncePool::prepareFork() {
    Registry& r = registry();
    r.mutex.lock();
    r.locked.clear();
    const pid_t self = ::getpid();
    for (NoncePool* pool : r.pools) {
        Stock* stock = pool->m_stock.load();
        if (stock == nullptr || stock->pid != self) continue;
        stock->mutex.lock();
        r.locked.push_back(stock);
    }
}

void NoncePool::parentAfterFork() {
    Registry& r = registry();
    for (Stock* stock : r.locked) stock->mutex.unlock();
    r.locked.clear();
    r.mutex.unlock();
}

// The child has none of its parent's threads: every stock goes, wiped.
void NoncePool::childAfterFork() {
    Registry& r = registry();
    for (Stock* stock : r.locked) stock->mutex.unlock();
    r.locked.clear();
    for (NoncePool* pool : r.pools) {
        Stock* stock = pool->m_stock.exchange(nullptr);
        if (stock != nullptr) r.abandon(stock);
    }
    r.mutex.unlock();
}

void NoncePool::stopAtExit() {
    Registry& r = registry();
    r.exiting.store(true);
    std::lock_guard<std::mutex> lock(r.mutex);
    const pid_t self = ::getpid();
    for (NoncePool* pool : r.pools) {
        Stock* stock = pool->m_stock.load();
        if (stock != nullptr && stock->pid == self) stock->stop();
    }
}

NoncePool::Nonce::~Nonce() {
    wipe(*this);
}

NoncePool::NoncePool(std::size_t capacity) : m_capacity(capacity) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.pools.push_back(this);
    // The fork handler may not allocate.
    r.locked.reserve(r.pools.size());
}

NoncePool::~NoncePool() {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.pools.erase(std::find(r.pools.begin(), r.pools.end(), this));
    }
    Stock* stock = m_stock.exchange(nullptr);
    if (stock == nullptr) return;
    // A stock of another process has no thread here to wait for.
    if (stock->pid != ::getpid()) {
        r.abandon(stock);
        return;
    }
    stock->stop();
    delete stock;
}

bool NoncePool::start() {
    Registry& r = registry();
    Stock* current = m_stock.load();
    if (current != nullptr && current->pid == ::getpid()) return true;
    if (r.exiting.load()) return false;
    auto fresh = std::make_unique<Stock>(m_capacity);
    if (!m_stock.compare_exchange_strong(current, fresh.get())) return false;
    Stock* mine = fresh.release();
    if (current != nullptr) r.abandon(current);
    // Published before exiting is read again: either the exit handler finds
    // this stock and stops it, or this sees the exit and starts nothing.
    if (r.exiting.load()) return false;
    mine->launch();
    return true;
}

bool NoncePool::running() const {
    const Stock* stock = m_stock.load(std::memory_order_acquire);
    return stock != nullptr && stock->pid == ::getpid();
}

bool NoncePool::take(Nonce& out) {
    Stock* stock = m_stock.load(std::memory_order_acquire);
    if (stock == nullptr || stock->pid != ::getpid()) return false;
    {
        std::lock_guard<std::mutex> lock(stock->mutex);
        if (stock->count == 0) return false;
        Nonce& last = stock->places[--stock->count];
        out.k = last.k;
        out.x = last.x;
        wipe(last);
    }
    stock->space.notify_one();
    return true;
}

std::size_t NoncePool::size() const {
    Stock* stock = m_stock.load(std::memory_order_acquire);
    if (stock == nullptr || stock->pid != ::getpid()) return 0;
    std::lock_guard<std::mutex> lock(stock->mutex);
    return stock->count;
}

}  // namespace dev::crypto
