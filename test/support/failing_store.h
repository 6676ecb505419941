#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "db/database_face.h"
#include "db/db_exceptions.h"

namespace dev::core::test {

// A store that passes everything to another one and fails writes while
// `full` is set, as a full disk does, and as LevelDB does afterwards: once a
// write failed, every write fails until the store is reopened, and a reopen
// fails while the disk is still full. Reads pass, but for one key that may
// be made unreadable. Thread-safe as far as the store it wraps is.
class FailingStore : public db::DatabaseFace {
public:
    explicit FailingStore(std::unique_ptr<db::DatabaseFace> inner) : m_inner(std::move(inner)) {}

    // Wraps the ledger's store (Ledger::wrapStore) and returns the wrapper.
    template <typename Ledger>
    static FailingStore* around(Ledger& ledger) {
        FailingStore* made = nullptr;
        ledger.wrapStore([&made](std::unique_ptr<db::DatabaseFace> inner) {
            auto store = std::make_unique<FailingStore>(std::move(inner));
            made = store.get();
            return store;
        });
        return made;
    }

    std::string lookup(const std::string& key) const override {
        read(key);
        return m_inner->lookup(key);
    }
    bool exists(const std::string& key) const override {
        read(key);
        return m_inner->exists(key);
    }
    void insert(const std::string& key, const std::string& value) override {
        write();
        m_inner->insert(key, value);
    }
    void kill(const std::string& key) override {
        write();
        m_inner->kill(key);
    }
    std::unique_ptr<db::WriteBatchFace> createWriteBatch() const override {
        return m_inner->createWriteBatch();
    }
    void commit(std::unique_ptr<db::WriteBatchFace> batch) override {
        write();
        m_inner->commit(std::move(batch));
    }
    void forEach(Visitor visitor) const override { m_inner->forEach(std::move(visitor)); }
    void reopen() override {
        ++reopens;
        if (full) fail();
        m_broken = false;
        m_inner->reopen();
    }

    std::atomic<bool> full{false};
    std::atomic<int> reopens{0};
    std::atomic<int> refused{0};  // writes failed
    // Reads of this key fail as damage does; set before the store is shared.
    std::string unreadable;

private:
    void read(const std::string& key) const {
        if (key != unreadable) return;
        BOOST_THROW_EXCEPTION(db::DatabaseError()
                              << db::tag_dbStatusCode(db::DatabaseStatus::Corruption)
                              << db::tag_dbStatusString("Corruption: block checksum mismatch"));
    }
    void write() {
        if (full) m_broken = true;
        if (m_broken) {
            ++refused;
            fail();
        }
    }
    [[noreturn]] static void fail() {
        BOOST_THROW_EXCEPTION(db::DatabaseError()
                              << db::tag_dbStatusCode(db::DatabaseStatus::IOError)
                              << db::tag_dbStatusString("IO error: 000012.log: No space left "
                                                        "on device")
                              << core::tag_path("/data/node2/blocks"));
    }

    std::unique_ptr<db::DatabaseFace> m_inner;
    std::atomic<bool> m_broken{false};
};

}  // namespace dev::core::test
