#pragma once

#include <array>

namespace dev::db {

// Store kinds. Kinds below MemoryDB count as disk kinds; OtherDisk is a disk
// kind for which no store exists, so it has no name and cannot be selected.
enum class DatabaseKind { LevelDB = 0, OtherDisk = 1, MemoryDB = 2 };

struct DatabaseKindName {
    DatabaseKind kind;
    const char* name;
};

// The kinds that can be selected by name, tried in this order.
inline constexpr std::array<DatabaseKindName, 2> dbKindsTable{{
    {DatabaseKind::LevelDB, "leveldb"},
    {DatabaseKind::MemoryDB, "memorydb"},
}};

}  // namespace dev::db
