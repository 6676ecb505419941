#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "p2p/codec/codec.h"
#include "p2p/codec/ring_buffer.h"

namespace dev::p2p {

// Frame layout (both directions of a session, after the handshake):
//
//   offset 0      1 byte   magic 0x76
//   offset 1      3 bytes  L, unsigned big-endian: the bytes after the header
//   offset 4      L - 2    one serialized session packet
//   offset 2 + L  2 bytes  CR LF
//
// A receiver accepts L up to 10485760 and finds the end of a frame from L
// alone; the trailer is not checked. What it hands on is all L bytes after
// the header. A stream whose next byte is not the magic, or whose header
// announces a larger L, has every pending byte dropped; decoding resumes
// with the next bytes received, which are expected to start a frame.
//
// Threads: encode and decode run on the host's I/O thread only. `mutex`
// guards the ring and the count of frames cut (and the header buffer in
// reset); it is never held while a frame is pushed, since the push suspends
// the calling fiber. The accessors below may be called from any thread.
class TqTcpCodec : public Codec {
public:
    static constexpr uint8_t magic = 0x76;
    static constexpr size_t c_maxFrameLength = 10485760;               // largest L
    static constexpr size_t c_ringCapacity = 4 + c_maxFrameLength;     // header + largest L
    static constexpr size_t c_maxPacketLength = c_maxFrameLength - 2;  // L minus CR LF
    // Ring storage kept in memory once the frames cut have emptied it; what
    // a larger frame took goes back to the system (see RingBuffer::compact).
    static constexpr size_t c_ringKept = 256 * 1024;

    TqTcpCodec();

    // Header for L = length: magic, then the low 24 bits of length,
    // big-endian. `data` is not read.
    const uint8_t* encode(const uint8_t* data, size_t length) const override;
    const uint8_t* encodeSizeToHeader(size_t size) const;
    // L of a header; 0 for a null pointer or a wrong magic byte.
    size_t decodeHeaderToSize(const uint8_t* header) const;

    void decode(const uint8_t* data, size_t length) override;
    void reset() override;

    // Stores bytes into the ring when they fit; false (nothing stored) when not.
    bool addToBuffer(const uint8_t* data, size_t length);
    // Cuts every complete frame off the front of the ring.
    std::vector<Frame> unpacking();

    // Bytes stored that do not yet form a whole frame.
    size_t pendingBytes() const;
    // Frames cut so far.
    uint64_t framesCut() const;
    // Bytes of ring storage held (its capacity; 0 once released).
    size_t storageBytes() const;
    // Bytes of ring storage that may be in memory (RingBuffer::touched).
    size_t touchedBytes() const;
    // Gives the ring's storage back to the system once the stream has ended:
    // nothing is stored or cut afterwards.
    void release();

private:
    mutable std::array<uint8_t, 4> m_headerBuffer{};
    RingBuffer m_ring;
    uint64_t m_framesCut = 0;
    mutable std::mutex m_mutex;
};

}  // namespace dev::p2p
