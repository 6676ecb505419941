/*
 * Formats a DatabaseError as a single operator line from whichever of path, comment and status
 * text it carries.
 */
#include "db/db_exceptions.h"

#include <boost/exception/get_error_info.hpp>

namespace dev::db {

std::string errorLine(const DatabaseError& error) {
    const auto* path = boost::get_error_info<core::tag_path>(error);
    const auto* comment = boost::get_error_info<core::tag_comment>(error);
    const auto* status = boost::get_error_info<tag_dbStatusString>(error);
    // Example: path "/d/blocks", comment "cannot open the store" and status "IO error: x" give
    // "/d/blocks: cannot open the store (IO error: x)".
    std::string line = path ? *path + ": " : std::string();
    if (comment && status) return line + *comment + " (" + *status + ")";
    if (comment) return line + *comment;
    if (status) return line + *status;
    // Keeps the line from being empty, or only a path, when nothing is attached.
    return line + "store error without a description";
}

}  // namespace dev::db
