#include "pool/tx_journal.h"

#include <fcntl.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/crc.hpp>
#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "utils/log_limit.h"
#include "utils/utils.h"

namespace dev::core {

namespace fs = boost::filesystem;

namespace {

// A record: the marker, the payload's length (4 bytes, little-endian), the
// CRC-32 of the payload (4 bytes, little-endian), the payload. A record of
// the first layout lacks the marker; its length is never the marker's value.
constexpr char c_marker[4] = {'\xa7', '\x1e', '\x5c', '\x3d'};
constexpr std::size_t c_markerBytes = sizeof c_marker;
constexpr std::size_t c_legacyHeaderBytes = 8;
constexpr std::size_t c_headerBytes = c_markerBytes + c_legacyHeaderBytes;
// Read at a time from a segment; the window stays near this size.
constexpr std::size_t c_readChunk = 64 * 1024;

uint32_t crcOf(const std::string& payload) {
    boost::crc_32_type crc;
    crc.process_bytes(payload.data(), payload.size());
    return crc.checksum();
}

void putLittleEndian(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

uint32_t getLittleEndian(const char* in) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << (8 * i);
    return value;
}

// One segment read front to back through a window of about c_readChunk
// bytes, so that a file of any size costs a bounded buffer.
class SegmentReader {
public:
    explicit SegmentReader(int fd) : m_fd(fd) {}

    // Makes the bytes from `offset` (never below an earlier one) up to
    // `count` of them available; returns how many the file has there.
    std::size_t fill(uint64_t offset, std::size_t count) {
        if (offset - m_base > c_readChunk) {
            const std::size_t drop = std::min<uint64_t>(offset - m_base, m_window.size());
            m_window.erase(0, drop);
            m_base += drop;
        }
        while (m_base + m_window.size() < offset + count && !m_end) {
            char chunk[c_readChunk];
            const ssize_t got = ::read(m_fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) m_error = errno;
            if (got <= 0) {
                m_end = true;
                break;
            }
            m_window.append(chunk, static_cast<std::size_t>(got));
        }
        const uint64_t end = m_base + m_window.size();
        return end > offset ? static_cast<std::size_t>(std::min<uint64_t>(count, end - offset)) : 0;
    }
    // The bytes at `offset`, after a fill that reached them.
    const char* at(uint64_t offset) const { return m_window.data() + (offset - m_base); }
    // The error that ended the reading, 0 for none.
    int error() const { return m_error; }

private:
    const int m_fd;
    std::string m_window;
    uint64_t m_base = 0;  // file offset of m_window[0]
    bool m_end = false;
    int m_error = 0;
};

bool markerAt(SegmentReader& in, uint64_t offset) {
    return in.fill(offset, c_markerBytes) == c_markerBytes &&
           std::memcmp(in.at(offset), c_marker, c_markerBytes) == 0;
}

// The record that starts at `offset`, of either layout, when one whole
// record that passes its check starts there; its size is 0 otherwise.
struct Record {
    std::size_t size = 0;
    std::string payload;
};

Record recordAt(SegmentReader& in, uint64_t offset) {
    const std::size_t header = markerAt(in, offset) ? c_headerBytes : c_legacyHeaderBytes;
    if (in.fill(offset, header) < header) return {};
    const char* fields = in.at(offset) + header - c_legacyHeaderBytes;
    const uint32_t length = getLittleEndian(fields);
    const uint32_t crc = getLittleEndian(fields + 4);
    if (length == 0 || length > TransactionJournal::c_maxRecord) return {};
    if (in.fill(offset, header + length) < header + length) return {};
    std::string payload(in.at(offset) + header, length);
    if (crcOf(payload) != crc) return {};
    return {header + length, std::move(payload)};
}

// What the reading of one segment skipped: the damaged places, the first
// one's offset, the records that began in them and their bytes; and the
// intact records read.
struct Damage {
    std::size_t places = 0;
    uint64_t firstOffset = 0;
    std::size_t records = 0;
    uint64_t bytes = 0;
    std::size_t kept = 0;
};

// Reads every record of a segment that passes its check, handing each
// payload to `keep`, and says what it had to skip.
Damage readSegment(SegmentReader& in, const std::function<void(const std::string&)>& keep) {
    Damage damage;
    bool legacy = false;
    uint64_t offset = 0;
    while (in.fill(offset, 1) != 0) {
        Record record = recordAt(in, offset);
        if (record.size == 0) {
            // Damaged from here to the next record that passes its check, or
            // to the end: each marker met on the way began a record.
            const uint64_t from = offset;
            std::size_t markers = 0;
            do {
                if (markerAt(in, offset)) ++markers;
                ++offset;
            } while (in.fill(offset, 1) != 0 && (record = recordAt(in, offset)).size == 0);
            if (damage.places++ == 0) damage.firstOffset = from;
            // Records of the first layout carry no marker: at least one.
            damage.records += markers != 0 ? markers : (legacy ? 1 : 0);
            damage.bytes += offset - from;
            if (record.size == 0) break;
        }
        legacy = legacy || !markerAt(in, offset);
        offset += record.size;
        ++damage.kept;
        keep(record.payload);
    }
    return damage;
}

std::string fileName(uint64_t number) {
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.log", static_cast<unsigned long long>(number));
    return name;
}

// Whether the name is one fileName gives.
bool isFileName(const std::string& name) {
    constexpr std::size_t digits = 16;
    if (name.size() != digits + 4 || name.compare(digits, 4, ".log") != 0) return false;
    return std::all_of(name.begin(), name.begin() + digits,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

TransactionJournal::TransactionJournal(const fs::path& directory, std::size_t capacity,
                                       std::size_t segmentRecords, uint64_t headIndex,
                                       HolderCheck holder, GiveBack giveBack)
    : m_directory(directory),
      m_capacity(capacity),
      m_segmentRecords(std::max<std::size_t>(1, segmentRecords)),
      m_maxFiles(capacity / std::max<std::size_t>(1, segmentRecords) + 2),
      m_holder(std::move(holder)),
      m_giveBack(std::move(giveBack)),
      m_headIndex(headIndex) {
    boost::system::error_code error;
    fs::create_directories(m_directory, error);
    m_directoryFd = ::open(m_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_directoryFd < 0)
        throw std::runtime_error("transaction journal " + m_directory.string() +
                                 " cannot be opened: " + std::strerror(errno));
    load();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!startFileLocked()) {
        ::close(m_directoryFd);
        throw std::runtime_error("transaction journal " + fileOf(m_current).string() +
                                 " cannot be written: " + std::strerror(errno));
    }
    rewriteUnfiledLocked();
    // Owned by the journal; ends when close() sets m_closing.
    m_syncThread = std::thread([this] { syncLoop(); });
}

TransactionJournal::~TransactionJournal() {
    close();
}

fs::path TransactionJournal::fileOf(uint64_t number) const {
    return m_directory / fileName(number);
}

void TransactionJournal::load() {
    // A record that left may still be read back from a file in use: the
    // chain judges it again. So what the files may hold is read, not just
    // the capacity; more than that is not a journal this node wrote.
    const std::size_t limit = 2 * m_maxFiles * m_segmentRecords;
    std::vector<uint64_t> numbers;
    for (const auto& item : fs::directory_iterator(m_directory)) {
        const std::string name = item.path().filename().string();
        if (!isFileName(name)) continue;
        numbers.push_back(std::stoull(name.substr(0, 16), nullptr, 16));
    }
    std::sort(numbers.begin(), numbers.end());

    std::size_t overLimit = 0;
    for (const uint64_t number : numbers) {
        m_current = number;
        const fs::path path = fileOf(number);
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int error = fd < 0 ? errno : 0;
        struct stat status {};
        if (fd >= 0 && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
            // A device or a pipe under a journal's name may never end.
            error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
            ::close(fd);
            fd = -1;
        }
        if (fd >= 0) {
            SegmentReader in(fd);
            const Damage damage = readSegment(
                in, [&](const std::string& payload) { keep(payload, number, limit, overLimit); });
            error = in.error();
            ::close(fd);
            if (damage.places != 0)
                LOG(WARNING) << "Transaction journal segment " << path << " is damaged at offset "
                             << damage.firstOffset
                             << (damage.places > 1
                                     ? " and " + std::to_string(damage.places - 1) + " more places"
                                     : std::string())
                             << ": " << damage.records << " records skipped (" << damage.bytes
                             << " bytes), " << damage.kept << " intact records read";
        }
        if (error != 0) {
            // Never deleted: what it holds may be all that is left of
            // acknowledged transactions.
            m_unreadable.insert(number);
            LOG(ERROR) << "Transaction journal segment " << path << " cannot be read ("
                       << std::strerror(error)
                       << "): it is kept as it is and the transactions in it are not pooled; "
                          "make it readable by the node's user and start the node again";
            // What it gave before the error is written again into a file
            // that reads.
            for (auto& [hash, entry] : m_entries)
                if (entry.file == number) entry.file = 0;
        }
    }
    if (overLimit != 0)
        LOG(WARNING) << "Transaction journal " << m_directory << " holds more than " << limit
                     << " transactions: " << overLimit << " were not read";
    for (const auto& [hash, entry] : m_entries)
        if (entry.file != 0) ++m_live[entry.file];
    for (const uint64_t number : numbers) {
        boost::system::error_code ignored;
        if (m_live.count(number) == 0 && m_unreadable.count(number) == 0)
            fs::remove(fileOf(number), ignored);
    }
    if (!m_entries.empty())
        LOG(INFO) << "Transaction journal " << m_directory << ": " << m_entries.size()
                  << " transactions read back from " << m_live.size() << " files";
}

void TransactionJournal::keep(const std::string& payload, uint64_t number, std::size_t limit,
                              std::size_t& overLimit) {
    auto transaction = std::make_shared<Transaction>(payload);
    auto found = m_entries.find(transaction->hash);
    if (found != m_entries.end()) {
        // Written again by a compaction: the later copy is the live one.
        found->second.file = number;
        return;
    }
    if (m_entries.size() >= limit) {
        ++overLimit;
        return;
    }
    m_entries.emplace(transaction->hash, Entry{transaction, number, 0, ++m_order});
}

bool TransactionJournal::startFileLocked() {
    const uint64_t previous = m_current;
    if (m_fd >= 0) {
        m_retired.push_back(m_fd);
        m_fd = -1;
    }
    ++m_current;
    m_fd = ::open(fileOf(m_current).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC,
                  0644);
    m_currentRecords = 0;
    m_directoryDirty = true;
    m_live.emplace(m_current, 0);
    retireFileLocked(previous);
    return m_fd >= 0;
}

void TransactionJournal::retireFileLocked(uint64_t number) {
    auto live = m_live.find(number);
    if (live == m_live.end() || live->second != 0 || number == m_current) return;
    m_live.erase(live);
    m_deletable.push_back(number);
}

bool TransactionJournal::writeLocked(const Transaction& transaction) {
    if (m_fd < 0 && !startFileLocked()) {
        writeFailedLocked(errno);
        return false;
    }
    const std::string payload = transaction.toProtoString(true);
    std::string record(c_marker, c_markerBytes);
    record.reserve(c_headerBytes + payload.size());
    putLittleEndian(record, static_cast<uint32_t>(payload.size()));
    putLittleEndian(record, crcOf(payload));
    record += payload;
    if (!utils::writeAll(m_fd, record)) {
        writeFailedLocked(errno);
        // Go on in a new file, which the torn record does not begin.
        startFileLocked();
        return false;
    }
    if (m_writeFailed) {
        m_writeFailed = false;
        LOG(INFO) << "Transaction journal " << m_directory << " takes writes again";
    }
    m_dirty = true;
    ++m_currentRecords;
    return true;
}

void TransactionJournal::writeFailedLocked(int error) {
    if (m_writeFailed) return;
    m_writeFailed = true;
    LOG(ERROR) << "Transaction journal " << fileOf(m_current) << " cannot be written ("
               << std::strerror(error)
               << "): submitted transactions are refused (-32001) until it can; free space on "
                  "its file system or mend the disk";
}

void TransactionJournal::rewriteUnfiledLocked() {
    for (auto& [hash, entry] : m_entries) {
        if (entry.file != 0 || !writeLocked(*entry.transaction)) continue;
        entry.file = m_current;
        ++m_live[m_current];
    }
}

bool TransactionJournal::hasRoom() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size() < m_capacity;
}

bool TransactionJournal::append(const TransactionPtr& transaction) {
    if (!transaction) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closing) return false;
    if (m_entries.count(transaction->hash) != 0) return true;
    if (!writeLocked(*transaction)) return false;
    m_entries.emplace(transaction->hash, Entry{transaction, m_current, 0, ++m_order});
    ++m_live[m_current];
    if (m_currentRecords >= m_segmentRecords) {
        startFileLocked();
        compactLocked();
    }
    return true;
}

void TransactionJournal::compactLocked() {
    while (m_live.size() > m_maxFiles) {
        const uint64_t oldest = m_live.begin()->first;
        if (oldest == m_current) return;
        for (auto& [hash, entry] : m_entries) {
            if (entry.file != oldest) continue;
            if (!writeLocked(*entry.transaction)) return;
            entry.file = m_current;
            ++m_live[m_current];
        }
        m_live.erase(oldest);
        m_deletable.push_back(oldest);
    }
}

void TransactionJournal::markSealedLocked(const utils::bytes<32>& hash, uint64_t index) {
    auto found = m_entries.find(hash);
    if (found == m_entries.end() || found->second.sealedAt == index) return;
    found->second.sealedAt = index;
    if (index != 0) m_bySealedIndex[index].push_back(hash);
}

void TransactionJournal::markSealed(const utils::bytes<32>& hash, uint64_t index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    markSealedLocked(hash, index);
}

void TransactionJournal::sealed(const Block& block, uint64_t headIndex) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_headIndex = std::max(m_headIndex, headIndex);
    if (m_entries.empty()) return;
    for (const auto& transaction : block.getTransactions())
        if (transaction) markSealedLocked(transaction->hash, block.getIndex());
}

bool TransactionJournal::restore(const Transactions& transactions) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closing) return false;
    bool written = true;
    for (const auto& transaction : transactions) {
        if (!transaction) continue;
        auto found = m_entries.find(transaction->hash);
        if (found != m_entries.end()) {
            // Its block left: a record in m_bySealedIndex no longer matches.
            found->second.sealedAt = 0;
            continue;
        }
        if (!writeLocked(*transaction)) {
            written = false;
            continue;
        }
        m_entries.emplace(transaction->hash, Entry{transaction, m_current, 0, ++m_order});
        ++m_live[m_current];
        if (m_currentRecords >= m_segmentRecords) startFileLocked();
    }
    // On the disk before the node goes on: the files written now, the
    // retired ones the sync thread has not synced yet and the directory.
    if (m_fd >= 0) ::fdatasync(m_fd);
    for (const int old : m_retired) ::fdatasync(old);
    if (m_directoryDirty) {
        ::fsync(m_directoryFd);
        m_directoryDirty = false;
    }
    return written;
}

void TransactionJournal::dropLocked(const utils::bytes<32>& hash) {
    auto found = m_entries.find(hash);
    if (found == m_entries.end()) return;
    const uint64_t file = found->second.file;
    m_entries.erase(found);
    auto live = m_live.find(file);
    if (live != m_live.end() && live->second > 0) --live->second;
    retireFileLocked(file);
}

void TransactionJournal::forget(const utils::bytes<32>& hash) {
    std::lock_guard<std::mutex> lock(m_mutex);
    dropLocked(hash);
}

Transactions TransactionJournal::recovered() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<const Entry*> entries;
    entries.reserve(m_entries.size());
    for (const auto& [hash, entry] : m_entries) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(),
              [](const Entry* a, const Entry* b) { return a->order < b->order; });
    Transactions transactions;
    transactions.reserve(entries.size());
    for (const Entry* entry : entries) transactions.push_back(entry->transaction);
    return transactions;
}

std::size_t TransactionJournal::size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

std::size_t TransactionJournal::fileCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_live.size();
}

void TransactionJournal::syncLoop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_wake.wait_for(lock, c_journalSyncInterval, [this] { return m_closing; })) return;
        }
        syncOnce();
    }
}

void TransactionJournal::syncOnce() {
    std::vector<utils::bytes<32>> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        while (!m_bySealedIndex.empty() &&
               m_bySealedIndex.begin()->first + c_journalKeepDepth <= m_headIndex) {
            const auto first = m_bySealedIndex.begin();
            for (const auto& hash : first->second) {
                auto found = m_entries.find(hash);
                if (found != m_entries.end() && found->second.sealedAt == first->first)
                    due.push_back(hash);
            }
            m_bySealedIndex.erase(first);
        }
    }
    // Checked against the chain before they go: the block that took them
    // may have lost to a sibling since.
    std::vector<uint64_t> holders;
    holders.reserve(due.size());
    for (const auto& hash : due) holders.push_back(m_holder ? m_holder(hash) : 1);

    int fd = -1;
    bool dirty = false;
    bool directoryDirty = false;
    std::vector<int> retired;
    std::vector<uint64_t> deletable;
    Transactions back;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (std::size_t i = 0; i < due.size(); ++i) {
            auto found = m_entries.find(due[i]);
            if (found == m_entries.end()) continue;
            if (holders[i] == 0) {
                found->second.sealedAt = 0;
                back.push_back(found->second.transaction);
            } else if (holders[i] + c_journalKeepDepth <= m_headIndex) {
                dropLocked(due[i]);
            } else {
                // Not deep enough yet on the chain that holds it now.
                found->second.sealedAt = holders[i];
                m_bySealedIndex[holders[i]].push_back(due[i]);
            }
        }
        fd = m_fd;
        dirty = m_dirty;
        m_dirty = false;
        directoryDirty = m_directoryDirty;
        m_directoryDirty = false;
        retired.swap(m_retired);
        deletable.swap(m_deletable);
    }
    // Only this thread closes retired files, so `fd` stays open meanwhile.
    // The copies a compaction wrote are on the disk before the file they
    // came from goes.
    if (dirty && fd >= 0) ::fdatasync(fd);
    for (const int old : retired) {
        ::fdatasync(old);
        ::close(old);
    }
    if (directoryDirty) ::fsync(m_directoryFd);
    for (const uint64_t number : deletable) ::unlink(fileOf(number).c_str());
    if (!back.empty() && m_giveBack) m_giveBack(back);
}

void TransactionJournal::close() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) return;
        m_closing = true;
    }
    m_wake.notify_all();
    if (m_syncThread.joinable()) m_syncThread.join();
    syncOnce();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0) {
        ::fdatasync(m_fd);
        ::close(m_fd);
        m_fd = -1;
    }
    ::fsync(m_directoryFd);
    ::close(m_directoryFd);
    m_directoryFd = -1;
    m_closed = true;
}

}  // namespace dev::core
