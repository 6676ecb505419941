/*
 * Keeps the pairs in a map behind one mutex, which every operation holds for its whole run. A
 * batch commit and a forEach walk therefore see or change the map as one step. Batches stage
 * insertions in a map of their own.
 */
#include "db/memory_db.h"

#include "db/batch_check.h"

namespace dev::db {

std::string MemoryDB::lookup(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_map.find(key);
    return found == m_map.end() ? std::string() : found->second;
}

bool MemoryDB::exists(const std::string& key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_map.count(key) != 0;
}

void MemoryDB::insert(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_map[key] = value;
}

void MemoryDB::kill(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_map.erase(key);
}

std::unique_ptr<WriteBatchFace> MemoryDB::createWriteBatch() const {
    return std::make_unique<MemoryDBWriteBatch>();
}

void MemoryDB::commit(std::unique_ptr<WriteBatchFace> batch) {
    // The batch is checked before the lock is taken. A refused batch leaves the map untouched and
    // is still freed when commit returns.
    auto& memoryBatch = batchOfKind<MemoryDBWriteBatch>(batch.get(), "MemoryDB");
    std::lock_guard<std::mutex> lock(m_mutex);
    // Staged values are moved out, not copied, because the batch is destroyed right after.
    for (auto& [key, value] : memoryBatch.m_staged) m_map[key] = std::move(value);
}

void MemoryDB::forEach(Visitor visitor) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [key, value] : m_map) {
        if (!visitor(key, value)) break;
    }
}

void MemoryDBWriteBatch::insert(const std::string& key, const std::string& value) {
    // A later insertion of the same key replaces the earlier staged value, so the last one wins at
    // commit.
    m_staged[key] = value;
}

void MemoryDBWriteBatch::kill(const std::string& key) {
    // Stages no removal, so a key already committed stays in the store.
    m_staged.erase(key);
}

}  // namespace dev::db
