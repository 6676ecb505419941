#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "utils/channel.h"

namespace dev::p2p {

// The content of one received frame: a buffer of exactly L bytes (packet and
// trailer) and L. The frame layout is described in tq_tcp_codec.h.
using Frame = std::pair<std::shared_ptr<unsigned char>, uint64_t>;

// Writes frame headers for the sending side of a session and reassembles
// whole frames from its received byte stream. Reassembled frames leave
// through `frames`, a rendezvous channel with one consumer (the host's
// receive loop for the session). The channel is closed when the codec dies,
// or earlier by the session when its connection has ended.
class Codec {
public:
    Codec() = default;
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;
    virtual ~Codec() { frames.close(); }

    // The 4-byte header of a frame whose L is `length`; the bytes stay valid
    // until the next encode or reset.
    virtual const uint8_t* encode(const uint8_t* data, size_t length) const = 0;
    // Stores received bytes and pushes every frame they complete into
    // `frames`; returns when the consumer has taken the last of them.
    virtual void decode(const uint8_t* data, size_t length) = 0;
    // Forgets every pending byte.
    virtual void reset() = 0;

    dev::utils::Channel<Frame> frames;
};

}  // namespace dev::p2p
