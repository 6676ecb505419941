/*
 * Tests the length-prefixed frame codec and the ring buffer it stores bytes in. A frame is the
 * codec's magic byte, a 24-bit length L (most significant byte first) and L body bytes. Decode
 * appends each piece to the ring, cuts out every whole frame and pushes it onto a channel that a
 * consumer thread drains. A wrong magic or an oversized L logs a line and resets the buffer. The
 * ring tests cover wrap-around, telling full from empty, and compact, which returns an emptied
 * ring to its front.
 */
#include "p2p/codec/tq_tcp_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "p2p/codec/ring_buffer.h"
#include "test/support/log_capture.h"

namespace dev::p2p {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes frameOf(size_t length, uint8_t fill) {
    // The three length bytes are the low 24 bits of length, high byte first: 5 gives {magic, 0, 0,
    // 5}. Higher bits are lost in the uint8_t casts.
    Bytes out{TqTcpCodec::magic, uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
    out.insert(out.end(), length, fill);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Feeds pieces into a codec while a consumer thread takes the frames;
// returns the frames' contents in the order they came out.
std::vector<Bytes> feed(TqTcpCodec& codec, const std::vector<Bytes>& pieces,
                        std::vector<size_t>* afterEach = nullptr) {
    std::vector<Bytes> got;
    std::thread consumer([&] {
        Frame f;
        // The loop ends once pop returns anything but success. That happens after close() below,
        // so the consumer needs no count of expected frames.
        while (codec.frames.pop(f) == boost::fibers::channel_op_status::success)
            got.emplace_back(f.first.get(), f.first.get() + f.second);
    });
    for (auto& p : pieces) {
        codec.decode(p.data(), p.size());
        // Records how many frames the consumer had taken once each piece was decoded.
        if (afterEach) afterEach->push_back(got.size());
    }
    // Without close() the consumer would block in pop and join would never return.
    codec.frames.close();
    consumer.join();
    return got;
}

struct Case {
    const char* name;
    std::vector<Bytes> pieces;
    std::vector<Bytes> expected;  // frame contents, in order
    const char* logLine;          // expected log text, or nullptr
};

TEST(TqTcpCodec, CutsFramesFromAnySplit) {
    const Bytes a = frameOf(5, 'a'), b = frameOf(3, 'b'), c = frameOf(7, 'c');
    std::vector<Bytes> oneByOne;
    for (uint8_t x : a) oneByOne.push_back({x});
    // Each case gets a fresh codec and log capture. A stray 0x00 before a is not the magic, so the
    // whole first piece is dropped with a. The header 0x76 A0 00 01 gives L = 0xA00001 = 10485761,
    // one more than the largest allowed. A wrong magic is logged after only two bytes, before any
    // full header.
    const std::vector<Case> cases = {
        {"one frame", {a}, {Bytes(5, 'a')}, nullptr},
        {"byte by byte", oneByOne, {Bytes(5, 'a')}, nullptr},
        {"two and a half, then the rest",
         {cat({a, b, Bytes(c.begin(), c.begin() + 5)}), Bytes(c.begin() + 5, c.end())},
         {Bytes(5, 'a'), Bytes(3, 'b'), Bytes(7, 'c')},
         nullptr},
        {"three bytes of a header", {Bytes(a.begin(), a.begin() + 3)}, {}, nullptr},
        {"header without its body", {Bytes(a.begin(), a.begin() + 6)}, {}, nullptr},
        {"L of zero and one",
         {cat({frameOf(0, 0), frameOf(1, 'x')})},
         {Bytes{}, Bytes{'x'}},
         nullptr},
        {"stray byte drops the frame behind it",
         {cat({Bytes{0x00}, a}), b},
         {Bytes(3, 'b')},
         "wrong header, reset buffer"},
        {"wrong magic before four bytes", {Bytes{0x77, 0x00}}, {}, "wrong header, reset buffer"},
        {"too large",
         {Bytes{0x76, 0xA0, 0x00, 0x01}, b},
         {Bytes(3, 'b')},
         "data too large, size: 10485761, reset buffer"},
        {"empty piece", {Bytes{}}, {}, nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        dev::test::LogCapture log;
        TqTcpCodec codec;
        EXPECT_EQ(feed(codec, tc.pieces), tc.expected);
        // Where no log line is expected, any reset counts as a failure.
        if (tc.logLine)
            EXPECT_EQ(log.count(tc.logLine), 1);
        else
            EXPECT_EQ(log.count("reset buffer"), 0);
    }
}

TEST(TqTcpCodec, LargestFrameFillsTheRingExactly) {
    TqTcpCodec codec;
    // With the four header bytes, the largest frame equals the ring's capacity exactly, as the
    // assertion below checks.
    const Bytes big = frameOf(TqTcpCodec::c_maxFrameLength, 0x5a);
    ASSERT_EQ(big.size(), TqTcpCodec::c_ringCapacity);
    std::vector<Bytes> pieces;
    // Splits the frame into 1 MiB pieces; the last piece takes what is left.
    for (size_t at = 0; at < big.size(); at += 1 << 20)
        pieces.emplace_back(big.begin() + at, big.begin() + std::min(big.size(), at + (1 << 20)));
    std::vector<size_t> delivered;
    auto got = feed(codec, pieces, &delivered);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), TqTcpCodec::c_maxFrameLength);
    EXPECT_EQ(got[0].back(), 0x5a);
    // After the first piece nothing has been cut out, since the body is still incomplete.
    EXPECT_EQ(delivered.front(), 0u);  // nothing before the last piece
    // The ring is empty again: a small frame follows normally.
    const Bytes small = frameOf(2, 'z');
    // Calls addToBuffer and unpacking directly. unpacking returns the frames instead of pushing
    // them onto the channel.
    ASSERT_TRUE(codec.addToBuffer(small.data(), small.size()));
    auto frames = codec.unpacking();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].second, 2u);
}

TEST(TqTcpCodec, BytesBeyondTheFreeSpaceAreDropped) {
    TqTcpCodec codec;
    // L = 0xA00000 = 10485760, the largest accepted, so header plus body is the full capacity.
    const Bytes head{0x76, 0xA0, 0x00, 0x00};  // largest L: fills the ring
    EXPECT_TRUE(codec.addToBuffer(head.data(), head.size()));
    Bytes body(TqTcpCodec::c_maxFrameLength, 1);
    EXPECT_TRUE(codec.addToBuffer(body.data(), body.size()));
    // The ring is full, so even one more byte is refused. The stored frame stays whole, as
    // unpacking shows.
    EXPECT_FALSE(codec.addToBuffer(body.data(), 1));
    auto frames = codec.unpacking();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].second, TqTcpCodec::c_maxFrameLength);
}

TEST(TqTcpCodec, Headers) {
    TqTcpCodec codec;
    // A length of 2^24 + 5 keeps only its low 24 bits, 00 00 05. With null data, encode still
    // returns the header.
    const uint8_t* h = codec.encode(nullptr, (size_t{1} << 24) + 5);
    EXPECT_EQ(Bytes(h, h + 4), (Bytes{0x76, 0x00, 0x00, 0x05}));
    h = codec.encodeSizeToHeader(0x0a0b0c);
    EXPECT_EQ(Bytes(h, h + 4), (Bytes{0x76, 0x0a, 0x0b, 0x0c}));
    const uint8_t good[4] = {0x76, 0x01, 0x02, 0x03}, bad[4] = {0x77, 0x01, 0x02, 0x03};
    // 0x010203 = 65536 + 512 + 3 = 66051.
    EXPECT_EQ(codec.decodeHeaderToSize(good), 66051u);
    // A wrong magic and a null header both give 0, the same value as a real empty frame.
    EXPECT_EQ(codec.decodeHeaderToSize(bad), 0u);
    EXPECT_EQ(codec.decodeHeaderToSize(nullptr), 0u);
    codec.reset();
    // h still points into the codec's header storage, which reset sets to zeros.
    EXPECT_EQ(Bytes(h, h + 4), Bytes(4, 0));
}

TEST(RingBuffer, WrapsAroundInOrder) {
    RingBuffer ring(8);
    const uint8_t first[6] = {1, 2, 3, 4, 5, 6}, second[5] = {7, 8, 9, 10, 11};
    // Capacity 8: the first write fills positions 0 to 5. Reading 5 leaves byte 6 at position 5.
    // The next five bytes go to 6, 7, 0, 1, 2.
    ASSERT_TRUE(ring.write(first, 6));
    ASSERT_NE(ring.read(5), nullptr);
    ASSERT_TRUE(ring.write(second, 5));  // crosses the end of the storage
    EXPECT_EQ(ring.pending(), 6u);
    // Asking for more than is pending gives nullptr rather than a short block.
    EXPECT_EQ(ring.get(7), nullptr);
    auto peeked = ring.get(6);
    // get peeks without consuming, while read consumes. Both return the wrapped bytes joined in
    // order.
    auto taken = ring.read(6);
    EXPECT_EQ(Bytes(peeked.get(), peeked.get() + 6), (Bytes{6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(Bytes(taken.get(), taken.get() + 6), (Bytes{6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(ring.pending(), 0u);

    const uint8_t eight[8] = {};
    EXPECT_TRUE(ring.write(eight, 8));
    EXPECT_EQ(ring.pending(), 8u);  // full, not empty, although the positions meet
    EXPECT_FALSE(ring.write(eight, 1));
    EXPECT_EQ(ring.freeSpace(), 0u);
    ring.clear();
    EXPECT_EQ(ring.pending(), 0u);
}

// Bytes cycled through the ring would, left alone, have every page of its
// storage in memory for good: emptied, it starts again at the front and
// gives back what a large frame took, keeping what it is told to.
TEST(RingBuffer, CompactStartsAgainAtTheFrontAndGivesBackALargeFramesPages) {
    constexpr std::size_t c_keep = 64 * 1024;
    // Forty 48 KiB chunks, 1920 KiB in all, walk the positions past 1 MiB of the 4 MiB storage.
    RingBuffer ring(4 << 20);
    const Bytes chunk(48 * 1024, 0x5a);
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(ring.write(chunk.data(), chunk.size()));
        ASSERT_NE(ring.read(chunk.size()), nullptr);
    }
    EXPECT_GT(ring.touched(), std::size_t{1} << 20);
    ASSERT_TRUE(ring.write(chunk.data(), 10));
    ring.compact(c_keep);  // bytes pending: nothing changes
    EXPECT_GT(ring.touched(), std::size_t{1} << 20);
    ASSERT_NE(ring.read(10), nullptr);
    // Only once nothing is pending does compact restart at the front and cut the touched storage
    // to at most c_keep.
    ring.compact(c_keep);
    EXPECT_LE(ring.touched(), c_keep);

    // Small frames stay at the front; what is stored reads back whole.
    for (int i = 0; i < 100; ++i) {
        const Bytes frame(1000, static_cast<uint8_t>(i));
        ASSERT_TRUE(ring.write(frame.data(), frame.size()));
        const auto back = ring.read(frame.size());
        ASSERT_EQ(Bytes(back.get(), back.get() + frame.size()), frame);
        // Compacting after each read keeps the 1000-byte writes at the front, so the touched
        // storage never grows past c_keep.
        ring.compact(c_keep);
    }
    EXPECT_LE(ring.touched(), c_keep);
}

}  // namespace
}  // namespace dev::p2p
