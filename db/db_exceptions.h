#pragma once

#include <boost/exception/info.hpp>
#include <ostream>
#include <string>

#include "utils/exceptions.h"

// Errors of the storage layer, tagged errors (utils/exceptions.h).

namespace dev::core {

// A database kind or name that selects no store.
struct InvalidDatabaseKind : virtual Exception {};

}  // namespace dev::core

namespace dev::db {

// Status code carried by a DatabaseError.
enum class DatabaseStatus { NotFound = 1, Corruption = 2, IOError = 5, Unknown = 6 };

// Writes the code as its number, as the diagnostic text shows it.
inline std::ostream& operator<<(std::ostream& out, DatabaseStatus status) {
    return out << static_cast<int>(status);
}

// Any failure of a store.
struct DatabaseError : virtual core::Exception {};

namespace errinfo {
struct tag_dbStatusCode;
struct tag_dbStatusString;
}  // namespace errinfo

using tag_dbStatusCode = boost::error_info<errinfo::tag_dbStatusCode, DatabaseStatus>;
// The store's own text of the failed status.
using tag_dbStatusString = boost::error_info<errinfo::tag_dbStatusString, std::string>;

// What an operator does about a damaged store.
inline constexpr char c_repairAdvice[] =
    "stop the node and repair the store with LevelDB's repair (bench_soak_network --repair "
    "does it for the test network); started again, the node fetches what was lost from its "
    "peers";

// The error on one line, for an operator: the path it concerns, the comment
// (what failed, and what to do when that is known) and the store's own
// status text, each when attached. what() is the full diagnostic text, over
// several lines.
std::string errorLine(const DatabaseError& error);

}  // namespace dev::db
