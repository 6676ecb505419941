/*
 * Raises the commit checks' store errors with only a comment attached: no status code and no path.
 */
#include "db/batch_check.h"

#include <boost/throw_exception.hpp>

#include "db/db_exceptions.h"

namespace dev::db {

void refuseBatch(const std::string& comment) {
    BOOST_THROW_EXCEPTION(DatabaseError() << core::tag_comment(comment));
}

}  // namespace dev::db
