/*
 * Cuts length-prefixed frames out of a TCP byte stream and builds their headers. decode stores the
 * received bytes in the ring under the mutex, then cuts every complete frame under the mutex
 * again. It pushes the frames onto the channel only after the lock is dropped. The ring is sized
 * for one largest frame with its header, and it is compacted after each pass so that memory falls
 * back once a large frame has passed.
 */
#include "p2p/codec/tq_tcp_codec.h"

#include <glog/logging.h>

#include "utils/log_limit.h"

namespace dev::p2p {

TqTcpCodec::TqTcpCodec() : m_ring(c_ringCapacity) {}

const uint8_t* TqTcpCodec::encode(const uint8_t*, size_t length) const {
    return encodeSizeToHeader(length);
}

const uint8_t* TqTcpCodec::encodeSizeToHeader(size_t size) const {
    // Example: size 300 gives 0x76, 0x00, 0x01, 0x2C; the bits above the 24th are lost.
    m_headerBuffer[0] = magic;
    m_headerBuffer[1] = static_cast<uint8_t>((size >> 16) & 0xff);
    m_headerBuffer[2] = static_cast<uint8_t>((size >> 8) & 0xff);
    m_headerBuffer[3] = static_cast<uint8_t>(size & 0xff);
    return m_headerBuffer.data();
}

size_t TqTcpCodec::decodeHeaderToSize(const uint8_t* header) const {
    if (header == nullptr || header[0] != magic) return 0;
    return (size_t{header[1]} << 16) | (size_t{header[2]} << 8) | size_t{header[3]};
}

void TqTcpCodec::decode(const uint8_t* data, size_t length) {
    if (length == 0) return;
    // Bytes that do not fit are dropped; whatever the ring holds is still cut.
    addToBuffer(data, length);
    for (auto& frame : unpacking()) {
        // Suspends this fiber until the receive loop takes the frame. A closed
        // channel means the session has ended: the rest is dropped.
        if (frames.push(std::move(frame)) != boost::fibers::channel_op_status::success) return;
    }
}

void TqTcpCodec::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The count of frames cut is left as it is.
    m_headerBuffer.fill(0);
    m_ring.clear();
}

bool TqTcpCodec::addToBuffer(const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ring.write(data, length);
}

std::vector<Frame> TqTcpCodec::unpacking() {
    std::vector<Frame> out;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (;;) {
        uint8_t header[4];
        if (m_ring.pending() == 0) break;
        // This cannot fail, since a byte is pending. Checking the magic before four bytes have
        // arrived drops a bad stream without waiting for more.
        m_ring.peek(header, 1);
        if (header[0] != magic) {
            LOG_LIMITED(INFO, "wrong header") << "wrong header, reset buffer";
            m_ring.clear();
            break;
        }
        if (!m_ring.peek(header, 4)) break;
        const size_t size = decodeHeaderToSize(header);
        // The largest L, 10485760, needs 10485764 bytes with its header, which is exactly the
        // ring's capacity; a larger L could never be held whole.
        if (size + 4 > c_ringCapacity) {
            LOG_LIMITED(INFO, "data too large")
                << "data too large, size: " << size << ", reset buffer";
            m_ring.clear();
            break;
        }
        // An incomplete frame stays whole in the ring, header included, until more bytes arrive.
        if (m_ring.pending() < size + 4) break;
        m_ring.read(4);
        out.emplace_back(m_ring.read(size), size);
        ++m_framesCut;
    }
    // This does nothing unless the loop consumed every pending byte.
    m_ring.compact(c_ringKept);
    return out;
}

size_t TqTcpCodec::pendingBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ring.pending();
}

uint64_t TqTcpCodec::framesCut() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_framesCut;
}

size_t TqTcpCodec::storageBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ring.capacity();
}

size_t TqTcpCodec::touchedBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ring.touched();
}

void TqTcpCodec::release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ring.release();
}

}  // namespace dev::p2p
