#pragma once

#include <atomic>
#include <boost/fiber/channel_op_status.hpp>
#include <boost/fiber/condition_variable.hpp>
#include <boost/fiber/context.hpp>
#include <boost/fiber/mutex.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace dev::utils {

// A rendezvous channel: push blocks until the single consumer pops. It works
// between fibers, between plain threads, and between the two, which the host's
// I/O thread relies on (its receive fibers push into channels popped by plain
// threads). push answers channel_op_status::closed once the channel is closed;
// a loop that pops ends when pop answers closed.
//
// When the consumer is already waiting in pop on another thread, push gives
// the value to that pop and returns at once, as a Go channel does: the
// consumer has taken it, and the producer does not wait for the consumer's
// thread to be scheduled only to be told so. A chain of hand-overs (RPC
// worker, transaction loop, broadcaster) would otherwise pay two thread
// wake-ups per link. A value given this way is delivered even when the
// channel closes before the consumer runs. Between fibers of one thread the
// push still waits for the consumer to run: the producer may be the thread's
// main fiber, and the consumer fiber would not run until it suspends.
//
// Built on a fiber mutex and condition variable rather than Boost.Fiber's own
// unbuffered channel: that one keeps a pointer to the waiting producer's stack
// frame, and still hands it out after close() has sent the producer away, so
// a pop after a close read a dead frame and woke a dead context. Here the
// value lives in the channel; a value no consumer took before the close is
// dropped, and its push answers closed.
//
// All state is guarded by `m_mutex`, a fiber mutex, held only for short steps
// and never across anything but the condition variable's own waits.
template <typename T>
class Channel {
public:
    using value_type = T;

    Channel() = default;
    ~Channel() { close(); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    boost::fibers::channel_op_status push(const T& value) { return put(T(value)); }
    boost::fibers::channel_op_status push(T&& value) { return put(std::move(value)); }

    boost::fibers::channel_op_status pop(T& value) {
        std::unique_lock<boost::fibers::mutex> lock(m_mutex);
        startWaiting();
        m_changed.wait(lock, [this] { return m_closed.load() || m_value.has_value(); });
        --m_waiting;
        return take(lock, value);
    }

    template <typename Rep, typename Period>
    boost::fibers::channel_op_status pop_wait_for(T& value,
                                                  const std::chrono::duration<Rep, Period>& d) {
        std::unique_lock<boost::fibers::mutex> lock(m_mutex);
        startWaiting();
        const bool woken =
            m_changed.wait_for(lock, d, [this] { return m_closed.load() || m_value.has_value(); });
        --m_waiting;
        if (!woken) return boost::fibers::channel_op_status::timeout;
        return take(lock, value);
    }

    // Wakes every waiting producer and consumer; idempotent.
    void close() {
        // A static that dies at exit, after this thread's fiber scheduler:
        // the fiber mutex cannot be taken any more, and nobody waits.
        if (boost::fibers::context::active() == nullptr) {
            m_closed = true;
            return;
        }
        std::unique_lock<boost::fibers::mutex> lock(m_mutex);
        m_closed = true;
        m_changed.notify_all();
    }

    bool is_closed() const { return m_closed.load(); }

private:
    // With the mutex held: a consumer is about to wait in pop. Producers see
    // it while the wait releases the mutex.
    void startWaiting() {
        ++m_waiting;
        m_waitingThread = std::this_thread::get_id();
    }

    boost::fibers::channel_op_status put(T&& value) {
        std::unique_lock<boost::fibers::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_closed.load() || !m_value.has_value(); });
        if (m_closed) return boost::fibers::channel_op_status::closed;
        m_value.emplace(std::move(value));
        const uint64_t ticket = ++m_pushed;
        // Exactly one consumer waits, on another thread: it will take this
        // value whatever happens next, so the push is done.
        if (m_waiting == 1 && m_waitingThread != std::this_thread::get_id()) {
            m_given = true;
            m_changed.notify_all();
            return boost::fibers::channel_op_status::success;
        }
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_closed.load() || m_taken >= ticket; });
        if (m_taken >= ticket) return boost::fibers::channel_op_status::success;
        // Closed before a consumer took it: the value is still this push's.
        [[maybe_unused]] std::optional<T> dropped = std::move(m_value);
        m_value.reset();
        lock.unlock();
        return boost::fibers::channel_op_status::closed;
    }

    // With `lock` held and the wait over: hands the value out unless closed
    // before it was given to a consumer.
    boost::fibers::channel_op_status take(std::unique_lock<boost::fibers::mutex>& lock, T& value) {
        if (m_closed && !m_given) return boost::fibers::channel_op_status::closed;
        T taken = std::move(*m_value);
        m_value.reset();
        m_given = false;
        ++m_taken;
        m_changed.notify_all();
        lock.unlock();
        // The consumer's previous value dies here, outside the lock.
        value = std::move(taken);
        return boost::fibers::channel_op_status::success;
    }

    boost::fibers::mutex m_mutex;
    boost::fibers::condition_variable m_changed;
    std::optional<T> m_value;
    uint64_t m_pushed = 0;            // values put into the slot so far
    uint64_t m_taken = 0;             // values consumers took so far
    bool m_given = false;             // the value in the slot was given to a waiting pop
    int m_waiting = 0;                // consumers waiting in pop
    std::thread::id m_waitingThread;  // the thread of the last consumer to wait
    std::atomic<bool> m_closed{false};
};

// The two operations below serve every channel of this interface
// (Channel, BoundedChannel).
//
// One pop for a loop that runs until its channel closes: true with a value,
// false once the channel answers closed. A caller that also ends on a stop
// flag passes the flag's value; when it is set, nothing is popped and
// nothing waits. An absent channel has nothing to give.
template <typename C>
bool popUnlessStopping(C* channel, typename C::value_type& value, bool stopping = false) {
    if (stopping || channel == nullptr) return false;
    return channel->pop(value) == boost::fibers::channel_op_status::success;
}

// One push that gives up rather than wait for a consumer that will not come:
// true once the channel took the value; false when the caller is stopping
// (nothing is pushed then), the channel is absent, or it is closed.
template <typename C, typename V>
bool pushUnlessStopping(C* channel, V&& value, bool stopping = false) {
    if (stopping || channel == nullptr) return false;
    return channel->push(std::forward<V>(value)) == boost::fibers::channel_op_status::success;
}

}  // namespace dev::utils
