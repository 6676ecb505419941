#pragma once

#include <atomic>
#include <boost/fiber/channel_op_status.hpp>
#include <boost/fiber/condition_variable.hpp>
#include <boost/fiber/mutex.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

#include "p2p/session.h"

namespace dev::core {
class Block;
}

namespace dev::p2p {

// The blocks received from peers on their way to the node's block loop, in
// two lanes: those of members' sessions (whose ids their handshakes proved)
// and of no session, and those of every other session. A pop takes the
// members' lane first, so a member's block waits behind no stranger's; each
// lane has a bound of its own, and a push into a full lane waits, holding
// back only the sessions of that lane. Within a lane blocks keep their
// order. A block of a session closed as hostile is dropped where it waits.
//
// The interface is utils::Channel's: push answers closed once the queue is
// closed, pop answers closed once it is closed (what is left goes with the
// queue, or with discard()).
//
// Works between fibers and plain threads alike: all state is guarded by
// `m_mutex`, a fiber mutex, held only for short steps.
class BlockQueue {
public:
    using value_type = std::pair<std::shared_ptr<Session>, std::shared_ptr<core::Block>>;
    enum class Lane { Members, Others };
    // Blocks each lane holds: a slot's blocks and a sync stream's next few
    // from members, a couple from everyone else together.
    static constexpr std::size_t c_memberBlocks = 16;
    static constexpr std::size_t c_otherBlocks = 2;

    BlockQueue() = default;
    ~BlockQueue() { close(); }
    BlockQueue(const BlockQueue&) = delete;
    BlockQueue& operator=(const BlockQueue&) = delete;

    // The lane of a block that came on this session (null: none).
    static Lane laneOf(const Session* session);

    boost::fibers::channel_op_status push(const value_type& value) {
        return put(value_type(value));
    }
    boost::fibers::channel_op_status push(value_type&& value) { return put(std::move(value)); }
    // Waits until the lane has room (or the queue is closed): true when it
    // has. A producer that waits here before it builds a block holds no
    // block while it waits.
    bool waitForRoom(Lane lane);
    // The members' lane's first block, else the others'.
    boost::fibers::channel_op_status pop(value_type& value);
    // Wakes every waiting producer and consumer; idempotent.
    void close();
    bool is_closed() const { return m_closed.load(); }
    // Drops every block still queued, and the sessions they hold.
    void discard();
    // Blocks waiting in the lane now.
    std::size_t size(Lane lane);

private:
    struct Queue {
        std::deque<value_type> blocks;
        std::size_t capacity;
    };

    Queue& queue(Lane lane) { return lane == Lane::Members ? m_members : m_others; }
    boost::fibers::channel_op_status put(value_type&& value);
    // With the mutex held: the next block to hand out, dropping those of
    // hostile sessions on the way; false when both lanes are empty.
    bool takeNext(value_type& value);

    boost::fibers::mutex m_mutex;
    boost::fibers::condition_variable m_changed;
    Queue m_members{{}, c_memberBlocks};
    Queue m_others{{}, c_otherBlocks};
    std::atomic<bool> m_closed{false};
};

}  // namespace dev::p2p
