// The frame codec fed a received byte stream in arbitrary pieces.
//
// Input: byte 0 is the piece size (0: the whole rest at once); the rest is
// the stream. A consumer fiber drains the frame channel as the session's
// receive loop would, and reads each frame as a session packet.
#include <boost/fiber/all.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/quiet_log.h"
#include "p2p/codec/tq_tcp_codec.h"
#include "p2p/message.h"

using dev::p2p::Frame;
using dev::p2p::TqTcpCodec;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // One ring of the full frame size per process; every input starts on an
    // emptied ring.
    static TqTcpCodec codec;
    codec.reset();

    const size_t piece = data[0] == 0 ? size : data[0];
    const uint8_t* stream = data + 1;
    const size_t streamSize = size - 1;

    bool done = false;
    size_t framed = 0;  // header and body bytes of every frame taken
    boost::fibers::fiber consumer([&] {
        Frame frame;
        while (codec.frames.pop(frame) == boost::fibers::channel_op_status::success) {
            if (done) return;
            check(frame.second <= TqTcpCodec::c_maxFrameLength);
            check(frame.second == 0 || frame.first != nullptr);
            framed += frame.second + 4;
            check(framed <= streamSize);
            const auto length = static_cast<int32_t>(frame.second);
            dev::p2p::TCPMessage head(frame.first.get(), length);
            check(head.type == dev::p2p::knownMessageType(head.type));
        }
    });

    for (size_t at = 0; at < streamSize; at += piece) {
        const size_t n = std::min(piece, streamSize - at);
        codec.decode(stream + at, n);
    }
    done = true;
    codec.frames.push(Frame{});
    consumer.join();
    return 0;
}
