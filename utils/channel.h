#pragma once

#include <boost/fiber/unbuffered_channel.hpp>

namespace dev::utils {

// A rendezvous channel: push blocks until the single consumer pops. It works
// between fibers, between plain threads, and between the two, which the host's
// I/O thread relies on (its receive fibers push into channels popped by plain
// threads). push answers channel_op_status::closed once the channel is closed;
// a loop that pops ends when pop answers closed.
template <typename T>
using Channel = boost::fibers::unbuffered_channel<T>;

}  // namespace dev::utils
