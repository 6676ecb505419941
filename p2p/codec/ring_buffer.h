#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace dev::p2p {

// A fixed-capacity byte ring. Bytes are stored at the write position and
// consumed from the read position, both wrapping at the capacity; `full`
// tells a full ring from an empty one when the two positions meet. The
// storage is allocated (zeroed) once and never grows.
//
// Not thread-safe: the owner (the frame codec) guards it with its mutex.
class RingBuffer {
public:
    // Allocates `capacity` zero bytes; throws std::bad_alloc when that fails.
    explicit RingBuffer(std::size_t capacity);

    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    std::size_t capacity() const { return m_capacity; }
    // Number of bytes stored and not yet consumed.
    std::size_t pending() const;
    std::size_t freeSpace() const { return m_capacity - pending(); }

    // A new buffer with a copy of the n oldest pending bytes, or null when
    // fewer than n are pending. Changes nothing.
    std::shared_ptr<unsigned char> get(std::size_t n) const;
    // As get, and the n bytes are consumed.
    std::shared_ptr<unsigned char> read(std::size_t n);
    // Copies the n oldest pending bytes into out without consuming them;
    // false (and nothing copied) when fewer than n are pending.
    bool peek(unsigned char* out, std::size_t n) const;
    // Stores n bytes when they fit into the free space; otherwise stores
    // nothing and returns false.
    bool write(const unsigned char* data, std::size_t n);
    // Drops every pending byte.
    void clear();
    // With nothing pending: starts again at the front of the storage, and
    // gives back to the system the pages written past the first `keep`
    // bytes (a large frame's), so that the ring holds in memory what its
    // recent frames needed rather than all it ever cycled through. Nothing
    // while bytes are pending.
    void compact(std::size_t keep);
    // Bytes from the front of the storage that were written since the last
    // compact: at least what the ring holds in memory of its storage.
    std::size_t touched() const { return m_touched; }
    // Gives the storage back to the system: the ring holds nothing from now
    // on and stores nothing (capacity 0).
    void release();

private:
    void copyOut(unsigned char* out, std::size_t n) const;

    struct Unmap {
        std::size_t size;
        void operator()(unsigned char* p) const;
    };
    // An anonymous mapping: zeroed, its pages touched only when used, and
    // returned to the system when the ring dies.
    std::unique_ptr<unsigned char, Unmap> m_storage;
    std::size_t m_capacity;
    std::size_t m_readPos = 0;
    std::size_t m_writePos = 0;
    bool m_full = false;
    std::size_t m_touched = 0;
};

}  // namespace dev::p2p
