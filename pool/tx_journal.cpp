#include "pool/tx_journal.h"

#include <fcntl.h>
#include <glog/logging.h>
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

constexpr std::size_t c_headerBytes = 8;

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

    std::size_t skipped = 0;
    for (const uint64_t number : numbers) {
        m_current = number;
        std::ifstream in(fileOf(number).string(), std::ios::binary);
        std::array<char, c_headerBytes> header;
        std::string payload;
        while (in.read(header.data(), header.size())) {
            const uint32_t length = getLittleEndian(header.data());
            if (length == 0 || length > c_maxRecord) break;
            payload.resize(length);
            if (!in.read(&payload[0], length) || crcOf(payload) != getLittleEndian(&header[4]))
                break;
            auto transaction = std::make_shared<Transaction>(payload);
            auto found = m_entries.find(transaction->hash);
            if (found != m_entries.end()) {
                // Written again by a compaction: the later copy is the live one.
                found->second.file = number;
                continue;
            }
            if (m_entries.size() >= limit) {
                ++skipped;
                continue;
            }
            m_entries.emplace(transaction->hash, Entry{transaction, number, 0, ++m_order});
        }
    }
    if (skipped != 0)
        LOG(WARNING) << "Transaction journal " << m_directory << " holds more than " << limit
                     << " transactions: " << skipped << " were not read";
    for (const auto& [hash, entry] : m_entries) ++m_live[entry.file];
    for (const uint64_t number : numbers) {
        boost::system::error_code ignored;
        if (m_live.count(number) == 0) fs::remove(fileOf(number), ignored);
    }
    if (!m_entries.empty())
        LOG(INFO) << "Transaction journal " << m_directory << ": " << m_entries.size()
                  << " transactions read back from " << m_live.size() << " files";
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
    if (m_fd < 0 && !startFileLocked()) return false;
    const std::string payload = transaction.toProtoString(true);
    std::string record;
    record.reserve(c_headerBytes + payload.size());
    putLittleEndian(record, static_cast<uint32_t>(payload.size()));
    putLittleEndian(record, crcOf(payload));
    record += payload;
    if (!utils::writeAll(m_fd, record)) {
        LOG_LIMITED(ERROR, "journal write") << "Transaction journal " << fileOf(m_current)
                                            << " cannot be written: " << std::strerror(errno);
        // A torn record ends the reading of its file: go on in a new one.
        startFileLocked();
        return false;
    }
    m_dirty = true;
    ++m_currentRecords;
    return true;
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
