#pragma once

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>
#include <exception>
#include <ostream>
#include <string>

// Errors of the storage layer. They are thrown with BOOST_THROW_EXCEPTION so
// that they carry the throw location, and any number of tagged values can be
// attached with operator<<; read one back with boost::get_error_info<tag>(e).

namespace dev::core {

// Base of every tagged error. what() is the full diagnostic text: the throw
// location, the dynamic type and every attached value with its tag.
struct Exception : virtual std::exception, virtual boost::exception {
    const char* what() const noexcept override { return boost::diagnostic_information_what(*this); }
};

// A database kind or name that selects no store.
struct InvalidDatabaseKind : virtual Exception {};

namespace errinfo {
struct tag_comment;
struct tag_path;
}  // namespace errinfo

// Free text on what went wrong.
using tag_comment = boost::error_info<errinfo::tag_comment, std::string>;
// The file-system path the failure concerns.
using tag_path = boost::error_info<errinfo::tag_path, std::string>;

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

}  // namespace dev::db
