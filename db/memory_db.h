#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "db/database_face.h"

namespace dev::db {

// A store held entirely in memory; nothing outlives the object.
// Thread safety: m_mutex guards m_map and every operation but
// createWriteBatch holds it for its whole duration, so every thread may use
// the store at once and a commit is seen whole or not at all. forEach holds
// the mutex across its calls of the visitor: the visitor must not call the
// same store (the mutex is not re-entrant).
class MemoryDB : public DatabaseFace {
public:
    MemoryDB() = default;

    std::string lookup(const std::string& key) const override;
    bool exists(const std::string& key) const override;
    void insert(const std::string& key, const std::string& value) override;
    void kill(const std::string& key) override;
    // Takes no lock.
    std::unique_ptr<WriteBatchFace> createWriteBatch() const override;
    // Writes every staged pair; refuses a null batch ("Cannot commit null
    // batch") and one of another kind ("Invalid batch type passed to
    // MemoryDB::commit") before taking the lock.
    void commit(std::unique_ptr<WriteBatchFace> batch) override;
    // Visits the pairs in the hash map's order (no particular order).
    void forEach(Visitor visitor) const override;

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, std::string> m_map;
};

// The in-memory batch stages insertions only: kill drops a staged insertion
// of the key and records no removal, so a committed batch never removes a
// key that the store already holds. No lock; one thread fills and commits it.
class MemoryDBWriteBatch : public WriteBatchFace {
public:
    // A later insert of the same key replaces the staged value.
    void insert(const std::string& key, const std::string& value) override;
    // Drops a staged insertion of the key, if any.
    void kill(const std::string& key) override;

private:
    friend class MemoryDB;

    std::unordered_map<std::string, std::string> m_staged;
};

}  // namespace dev::db
