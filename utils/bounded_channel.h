#pragma once

#include <atomic>
#include <boost/fiber/channel_op_status.hpp>
#include <boost/fiber/condition_variable.hpp>
#include <boost/fiber/context.hpp>
#include <boost/fiber/mutex.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace dev::utils {

// A channel with room for `capacity` values, for a stream where nothing
// relies on the producer meeting the consumer: push returns at once while
// there is room and waits only when the queue is full, so a producer (a
// session's receive fiber on the I/O thread) does not wait for the
// consumer's thread to be scheduled for each value, and the consumer takes
// what piled up without sleeping in between. Values come out in the order
// they went in. The interface is utils::Channel's: push answers closed once
// the channel is closed, pop answers closed once it is closed and empty; a
// value no consumer took before the close is dropped with the channel.
//
// Works between fibers and plain threads alike; all state is guarded by
// `m_mutex`, a fiber mutex, held only for short steps.
template <typename T>
class BoundedChannel {
public:
    using value_type = T;

    explicit BoundedChannel(std::size_t capacity = 4096) : m_capacity(capacity ? capacity : 1) {}
    ~BoundedChannel() { close(); }
    BoundedChannel(const BoundedChannel&) = delete;
    BoundedChannel& operator=(const BoundedChannel&) = delete;

    boost::fibers::channel_op_status push(const T& value) { return put(T(value)); }
    boost::fibers::channel_op_status push(T&& value) { return put(std::move(value)); }

    // Queues the value when there is room, and never waits for any: success,
    // full (nothing queued, the value stays the caller's) or closed.
    boost::fibers::channel_op_status try_push(T&& value) {
        std::unique_lock<boost::fibers::mutex> lock(m_mutex);
        if (m_closed) return boost::fibers::channel_op_status::closed;
        if (m_values.size() >= m_capacity) return boost::fibers::channel_op_status::full;
        append(std::move(value));
        return boost::fibers::channel_op_status::success;
    }

    boost::fibers::channel_op_status pop(T& value) {
        std::unique_lock<boost::fibers::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_closed.load() || !m_values.empty(); });
        if (m_values.empty()) return boost::fibers::channel_op_status::closed;
        T taken = std::move(m_values.front());
        m_values.pop_front();
        // A producer waits only on a full queue. It is woken once half of
        // it has gone, not at each value taken: one wake-up per batch.
        if (m_values.size() == m_capacity / 2) m_changed.notify_all();
        lock.unlock();
        value = std::move(taken);
        return boost::fibers::channel_op_status::success;
    }

    // Wakes every waiting producer and consumer; idempotent.
    void close() {
        m_closed = true;
        // At exit, after this thread's fiber scheduler has gone, the fiber
        // mutex cannot be taken any more, and nobody waits.
        if (boost::fibers::context::active() == nullptr) return;
        std::lock_guard<boost::fibers::mutex> lock(m_mutex);
        m_changed.notify_all();
    }

    // Drops every value still queued, so that what they hold goes now: a
    // node that stopped lets go of its sessions before its host goes.
    void discard() {
        std::deque<T> dropped;  // destroyed after the lock is released
        if (boost::fibers::context::active() == nullptr) {
            dropped.swap(m_values);
            return;
        }
        std::lock_guard<boost::fibers::mutex> lock(m_mutex);
        dropped.swap(m_values);
        m_changed.notify_all();
    }

    bool is_closed() const { return m_closed.load(); }
    std::size_t capacity() const { return m_capacity; }

private:
    boost::fibers::channel_op_status put(T&& value) {
        std::unique_lock<boost::fibers::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_closed.load() || m_values.size() < m_capacity; });
        if (m_closed) return boost::fibers::channel_op_status::closed;
        append(std::move(value));
        return boost::fibers::channel_op_status::success;
    }

    // With the mutex held and room in the queue.
    void append(T&& value) {
        m_values.push_back(std::move(value));
        // A consumer waits only on an empty queue.
        if (m_values.size() == 1) m_changed.notify_all();
    }

    const std::size_t m_capacity;
    boost::fibers::mutex m_mutex;
    boost::fibers::condition_variable m_changed;
    std::deque<T> m_values;
    std::atomic<bool> m_closed{false};
};

}  // namespace dev::utils
