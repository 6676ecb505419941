/*
 * Implements the two-lane bounded block queue. put and waitForRoom wait on m_changed until their
 * lane is below its capacity. pop waits until either lane holds something and then takes through
 * takeNext, members' lane first. Every change to the lanes or to m_closed is followed by
 * notify_all on the one condition variable, so producers of both lanes and the consumer each
 * re-check their own condition. close and discard skip the fiber mutex once no fiber context is
 * active.
 */
#include "p2p/block_queue.h"

#include <boost/fiber/context.hpp>
#include <mutex>

#include "chain/block.h"

namespace dev::p2p {

BlockQueue::Lane BlockQueue::laneOf(const Session* session) {
    // Blocks with no session share the members' lane and its bound of 16.
    return session == nullptr || session->member() ? Lane::Members : Lane::Others;
}

boost::fibers::channel_op_status BlockQueue::put(value_type&& value) {
    // The lane is chosen before locking, from member() as it reads at the time of the push.
    Queue& lane = queue(laneOf(value.first.get()));
    std::unique_lock<boost::fibers::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_closed.load() || lane.blocks.size() < lane.capacity; });
    // Closing wins over room: after close a push fails even when its lane has space.
    if (m_closed) return boost::fibers::channel_op_status::closed;
    lane.blocks.push_back(std::move(value));
    m_changed.notify_all();
    return boost::fibers::channel_op_status::success;
}

bool BlockQueue::waitForRoom(Lane lane) {
    Queue& q = queue(lane);
    std::unique_lock<boost::fibers::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_closed.load() || q.blocks.size() < q.capacity; });
    return !m_closed;
}

bool BlockQueue::takeNext(value_type& value) {
    for (Queue* lane : {&m_members, &m_others}) {
        while (!lane->blocks.empty()) {
            value = std::move(lane->blocks.front());
            lane->blocks.pop_front();
            // A hostile session's block is dropped and the scan goes on, so one call can empty
            // both lanes and still return false.
            if (!value.first || !value.first->hostile()) return true;
        }
    }
    return false;
}

boost::fibers::channel_op_status BlockQueue::pop(value_type& value) {
    value_type taken;
    {
        std::unique_lock<boost::fibers::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] {
                return m_closed.load() || !m_members.blocks.empty() || !m_others.blocks.empty();
            });
            if (m_closed) return boost::fibers::channel_op_status::closed;
            const bool found = takeNext(taken);
            // Room in a lane for whoever waits to push.
            m_changed.notify_all();
            // When every queued block was hostile, the consumer waits again instead of returning.
            if (found) break;
        }
    }
    // The consumer's previous value (a block, a session) dies here, outside
    // the lock.
    value = std::move(taken);
    return boost::fibers::channel_op_status::success;
}

void BlockQueue::close() {
    m_closed = true;
    // At exit, after this thread's fiber scheduler has gone, the fiber mutex
    // cannot be taken any more, and nobody waits.
    if (boost::fibers::context::active() == nullptr) return;
    std::lock_guard<boost::fibers::mutex> lock(m_mutex);
    m_changed.notify_all();
}

void BlockQueue::discard() {
    std::deque<value_type> members, others;  // destroyed after the lock is released
    // As in close, with no active fiber context the lock is skipped and no one is notified.
    if (boost::fibers::context::active() == nullptr) {
        members.swap(m_members.blocks);
        others.swap(m_others.blocks);
        return;
    }
    std::lock_guard<boost::fibers::mutex> lock(m_mutex);
    members.swap(m_members.blocks);
    others.swap(m_others.blocks);
    m_changed.notify_all();
}

std::size_t BlockQueue::size(Lane lane) {
    std::lock_guard<boost::fibers::mutex> lock(m_mutex);
    return queue(lane).blocks.size();
}

}  // namespace dev::p2p
