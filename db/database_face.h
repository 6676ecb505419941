#pragma once

#include <functional>
#include <memory>
#include <string>

namespace dev::db {

// A set of insertions and removals staged against one store and applied by
// that store's commit. A batch belongs to the one thread that fills and
// commits it, and is committed at most once. Not copyable.
class WriteBatchFace {
public:
    WriteBatchFace() = default;
    WriteBatchFace(const WriteBatchFace&) = delete;
    WriteBatchFace& operator=(const WriteBatchFace&) = delete;
    // Drops whatever was not committed.
    virtual ~WriteBatchFace() = default;

    // Stages the pair; the commit stores it, replacing any value of the key.
    virtual void insert(const std::string& key, const std::string& value) = 0;
    // Stages a removal of the key (the in-memory batch only drops a staged
    // insertion; see memory_db.h).
    virtual void kill(const std::string& key) = 0;
};

// A key-value store of byte strings: keys and values may hold any byte, NUL
// included. Implementations may be used by every thread of a node at once;
// each one says how it serialises its operations. Failures of the store are
// thrown as DatabaseError (db/db_exceptions.h). Not copyable.
class DatabaseFace {
public:
    // Receives copies of one stored pair; returning false ends the walk.
    using Visitor = std::function<bool(std::string key, std::string value)>;

    DatabaseFace() = default;
    DatabaseFace(const DatabaseFace&) = delete;
    DatabaseFace& operator=(const DatabaseFace&) = delete;
    // Closes the store and frees it.
    virtual ~DatabaseFace() = default;

    // The stored value, or an empty string when the key is absent (an absent
    // key and an empty value look alike; see exists).
    virtual std::string lookup(const std::string& key) const = 0;
    // Whether the key is present.
    virtual bool exists(const std::string& key) const = 0;
    // Stores the pair at once, replacing any value of the key.
    virtual void insert(const std::string& key, const std::string& value) = 0;
    // Removes the key at once; removing an absent key is no error.
    virtual void kill(const std::string& key) = 0;
    // An empty batch of this store's own kind.
    virtual std::unique_ptr<WriteBatchFace> createWriteBatch() const = 0;
    // Applies every staged operation of the batch as one step and frees the
    // batch, also when it is refused: a null batch or one made by another
    // kind of store throws DatabaseError and leaves the store unchanged.
    virtual void commit(std::unique_ptr<WriteBatchFace> batch) = 0;
    // Calls the visitor with every stored pair until it returns false.
    virtual void forEach(Visitor visitor) const = 0;
    // Closes the store and opens it again on the same files, which a store
    // may need before it takes writes again after a failed one (LevelDB
    // fails every write after a failed one until then). Throws DatabaseError
    // when it cannot. Nothing to do for a store without files.
    virtual void reopen() {}
};

}  // namespace dev::db
