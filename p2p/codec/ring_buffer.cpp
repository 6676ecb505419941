/*
 * Keeps a byte ring in its own anonymous memory mapping. write copies bytes in at the write
 * position, and peek, get and read copy bytes out from the read position. Each copy splits in two
 * where it passes the end of the storage. m_touched marks how far from the front the storage has
 * been written, so that compact can hand the pages past a kept prefix back to the system once
 * nothing is pending.
 */
#include "p2p/codec/ring_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace dev::p2p {

namespace {
std::shared_ptr<unsigned char> newBuffer(std::size_t n) {
    // At least one byte so that an empty frame still has a buffer.
    return std::shared_ptr<unsigned char>(new unsigned char[std::max<std::size_t>(n, 1)],
                                          std::default_delete<unsigned char[]>());
}
}  // namespace

void RingBuffer::Unmap::operator()(unsigned char* p) const {
    munmap(p, size);
}

// The deleter carries the mapping length, at least one byte since mmap rejects a zero length.
// m_storage stays null until mmap succeeds, so a failure throws with nothing to unmap.
RingBuffer::RingBuffer(std::size_t capacity)
    : m_storage(nullptr, Unmap{std::max<std::size_t>(capacity, 1)}), m_capacity(capacity) {
    // A mapping of its own, zero-filled and touched only where used, goes
    // back to the system the moment the ring dies; from the heap it would
    // stay with the process.
    void* p = mmap(nullptr, m_storage.get_deleter().size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    m_storage.reset(static_cast<unsigned char*>(p));
}

std::size_t RingBuffer::pending() const {
    if (m_full) return m_capacity;
    // Example: capacity 10, read position 8 and write position 2 give (2 + 10 - 8) % 10 = 4
    // pending. Equal positions mean 0 unless m_full is set. The max keeps a released ring, with
    // capacity 0, from taking a remainder by zero.
    return (m_writePos + m_capacity - m_readPos) % std::max<std::size_t>(m_capacity, 1);
}

void RingBuffer::copyOut(unsigned char* out, std::size_t n) const {
    // Example: capacity 10, read position 8 and n 4 copy two bytes from the end and then two from
    // the front.
    const std::size_t first = std::min(n, m_capacity - m_readPos);
    std::memcpy(out, m_storage.get() + m_readPos, first);
    if (n > first) std::memcpy(out + first, m_storage.get(), n - first);
}

std::shared_ptr<unsigned char> RingBuffer::get(std::size_t n) const {
    if (n > pending()) return nullptr;
    auto out = newBuffer(n);
    copyOut(out.get(), n);
    return out;
}

std::shared_ptr<unsigned char> RingBuffer::read(std::size_t n) {
    auto out = get(n);
    if (!out) return nullptr;
    if (n > 0) {
        m_readPos = (m_readPos + n) % m_capacity;
        m_full = false;
    }
    return out;
}

bool RingBuffer::peek(unsigned char* out, std::size_t n) const {
    if (n > pending()) return false;
    copyOut(out, n);
    return true;
}

bool RingBuffer::write(const unsigned char* data, std::size_t n) {
    if (n > freeSpace()) return false;
    // Returning here keeps an empty write from setting m_full, since on an empty ring the two
    // positions are already equal.
    if (n == 0) return true;
    const std::size_t first = std::min(n, m_capacity - m_writePos);
    std::memcpy(m_storage.get() + m_writePos, data, first);
    if (n > first) std::memcpy(m_storage.get(), data + first, n - first);
    // A wrap means the whole storage has been written; otherwise the high-water mark grows to the
    // end of this copy.
    m_touched = n > first ? m_capacity : std::max(m_touched, m_writePos + first);
    m_writePos = (m_writePos + n) % m_capacity;
    m_full = m_writePos == m_readPos;
    return true;
}

void RingBuffer::compact(std::size_t keep) {
    if (pending() != 0) return;
    clear();
    // clear leaves m_touched as it is, since the pages stay in memory until madvise drops them.
    if (m_touched <= keep) return;
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Only whole pages are dropped: keep rounds up, and the end rounds up but stays within the
    // mapping. Example with 4096-byte pages, keep 262144 and touched 1000000: the bytes from
    // 262144 to 1003520 are dropped, and touched becomes 262144.
    const std::size_t from = (keep + page - 1) / page * page;
    const std::size_t to =
        std::min((m_touched + page - 1) / page * page, m_storage.get_deleter().size / page * page);
    // Private anonymous pages: dropped now, read back as zeros when used again.
    if (from < to) madvise(m_storage.get() + from, to - from, MADV_DONTNEED);
    m_touched = std::min(m_touched, from);
}

void RingBuffer::clear() {
    m_readPos = 0;
    m_writePos = 0;
    m_full = false;
}

void RingBuffer::release() {
    clear();
    m_touched = 0;
    m_storage.reset();
    m_capacity = 0;
}

}  // namespace dev::p2p
