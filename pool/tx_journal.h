#pragma once

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "chain/block.h"
#include "chain/transaction.h"
#include "utils/bytes.h"

namespace dev::core {

// The transactions this node acknowledged to its JSON-RPC clients, kept on
// disk so that a returned hash outlives the process. Each is written to the
// file (through the kernel) before its hash is returned, so a killed process
// loses none; the files are synced every c_journalSyncInterval and at
// close, so a power loss loses at most that much. A transaction leaves the
// journal once the head's chain has held it for c_journalKeepDepth blocks
// (a block that loses to a sibling takes its transactions off the chain
// again), checked against the chain before it goes: one that the chain
// turns out not to hold is handed back to the pool instead.
//
// Files, in the journal's directory: "<16 hex digits>.log", written in
// number order, a new one after `segmentRecords` records and at every
// start; a file is read back whole, so a transaction that left may come
// back from a file still in use. A record is a 4-byte marker, the payload's
// length (4 bytes, little-endian), the CRC-32 of the payload (4 bytes,
// little-endian) and the payload, the transaction's full record; files
// written before the marker existed hold records without it and are read
// too. A record that is cut short or fails its check is skipped and the
// reading goes on at the next record that passes, found by its marker, so
// one damaged record costs only itself; each damaged file gets one WARNING
// line with its offset and the records skipped. A file that cannot be
// opened or read, or is not a plain file, is never deleted: one ERROR line
// names it and says what to do, and what it gave before the error is
// written again. A file whose transactions have all left is deleted; the
// live records of the oldest file are written again into the newest when
// there are more files than the capacity needs, so the files stay bounded
// too. A write that fails is logged once, until one succeeds again.
//
// Threads: append, hasRoom, markSealed, sealed and size may be called from
// any thread; `m_mutex` guards the entries and the file being written. The
// sync thread, owned by the journal, started by the constructor and ended
// by close() (or the destructor), syncs the files, deletes the spent ones
// and checks and drops the transactions that are deep enough; it calls the
// two callbacks without holding the mutex.
class TransactionJournal {
public:
    using TransactionPtr = std::shared_ptr<Transaction>;
    // The index of the head chain's block holding a transaction, 0 if none.
    using HolderCheck = std::function<uint64_t(const utils::bytes<32>&)>;
    // Takes back transactions the head's chain turned out not to hold.
    using GiveBack = std::function<void(const Transactions&)>;

    // How often written records are synced to the disk.
    static constexpr std::chrono::milliseconds c_journalSyncInterval{50};
    // Blocks the head's chain must have above a transaction's block before
    // the transaction leaves the journal.
    static constexpr uint64_t c_journalKeepDepth = 4;
    // The longest record read back; a transaction's is far shorter.
    static constexpr uint32_t c_maxRecord = 4096;

    // Reads the files in `directory` (made when missing), then starts a new
    // file and the sync thread. What was read may include transactions
    // that had left already (their file was still in use), for the caller
    // to check against the chain; until they leave again the journal may
    // hold more than `capacity` and has no room.
    // The head's index is the ledger's at the start. Throws
    // std::runtime_error when the directory cannot be used.
    TransactionJournal(const boost::filesystem::path& directory, std::size_t capacity,
                       std::size_t segmentRecords, uint64_t headIndex, HolderCheck holder,
                       GiveBack giveBack);
    ~TransactionJournal();
    TransactionJournal(const TransactionJournal&) = delete;
    TransactionJournal& operator=(const TransactionJournal&) = delete;

    // The transactions read back when opened, in the order written.
    Transactions recovered() const;
    // Forgets a transaction read back that must not be used (a bad seal).
    void forget(const utils::bytes<32>& hash);

    // Whether one more transaction fits.
    bool hasRoom() const;
    // Writes the transaction before returning; one already held is not
    // written again. False when the write failed.
    bool append(const TransactionPtr& transaction);
    // The head's chain holds the transaction in its block at `index`.
    void markSealed(const utils::bytes<32>& hash, uint64_t index);
    // The transactions of a block that joined the head's chain, which ends
    // at `headIndex` now.
    void sealed(const Block& block, uint64_t headIndex);
    // Transactions whose block left the head's chain, which the new chain
    // lacks: held again as unsealed, whatever their depth was, written
    // when not held and synced before it returns; held beyond the
    // capacity. False when a write failed.
    bool restore(const Transactions& transactions);

    // Transactions held.
    std::size_t size() const;
    // Files on disk, the one being written included.
    std::size_t fileCount() const;

    // Ends the sync thread, syncs and closes the files; idempotent.
    void close();

private:
    struct Entry {
        TransactionPtr transaction;
        uint64_t file = 0;
        uint64_t sealedAt = 0;  // index of the holding block, 0 while unsealed
        uint64_t order = 0;     // when it was written, for recovered()
    };

    void load();
    // Holds a record read back from file `number`.
    void keep(const std::string& payload, uint64_t number, std::size_t limit,
              std::size_t& overLimit);
    // Writes again what an unreadable file gave (entries of file 0).
    void rewriteUnfiledLocked();
    // Logs the first failure of a run of failed writes.
    void writeFailedLocked(int error);
    // Starts file number m_current + 1; false when it cannot be opened.
    bool startFileLocked();
    bool writeLocked(const Transaction& transaction);
    // Writes the live records of the oldest files again while there are
    // more files than needed.
    void compactLocked();
    void markSealedLocked(const utils::bytes<32>& hash, uint64_t index);
    void dropLocked(const utils::bytes<32>& hash);
    // A file without live entries that is not being written goes.
    void retireFileLocked(uint64_t number);
    void syncLoop();
    // One round of the sync thread's work.
    void syncOnce();
    boost::filesystem::path fileOf(uint64_t number) const;

    const boost::filesystem::path m_directory;
    const std::size_t m_capacity;
    const std::size_t m_segmentRecords;
    const std::size_t m_maxFiles;
    const HolderCheck m_holder;
    const GiveBack m_giveBack;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_closing = false;
    bool m_closed = false;
    std::unordered_map<utils::bytes<32>, Entry, utils::h256_hash> m_entries;
    // Per file number, the live entries written there.
    std::map<uint64_t, std::size_t> m_live;
    // Sealed entries by the index of their holding block.
    std::map<uint64_t, std::vector<utils::bytes<32>>> m_bySealedIndex;
    uint64_t m_headIndex;
    uint64_t m_order = 0;
    int m_fd = -1;
    uint64_t m_current = 0;
    std::size_t m_currentRecords = 0;
    bool m_dirty = false;
    bool m_directoryDirty = false;
    std::vector<int> m_retired;         // files to sync and close
    std::vector<uint64_t> m_deletable;  // files to delete
    std::set<uint64_t> m_unreadable;    // files never deleted nor written
    bool m_writeFailed = false;
    int m_directoryFd = -1;
    std::thread m_syncThread;
};

}  // namespace dev::core
