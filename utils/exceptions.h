#pragma once

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>
#include <exception>
#include <string>

// Tagged errors. They are thrown with BOOST_THROW_EXCEPTION so that they
// carry the throw location, and any number of tagged values can be attached
// with operator<<; read one back with boost::get_error_info<tag>(e).

namespace dev::core {

// Base of every tagged error. what() is the full diagnostic text: the throw
// location, the dynamic type and every attached value with its tag.
struct Exception : virtual std::exception, virtual boost::exception {
    const char* what() const noexcept override { return boost::diagnostic_information_what(*this); }
};

namespace errinfo {
struct tag_comment;
struct tag_path;
}  // namespace errinfo

// Free text on what went wrong.
using tag_comment = boost::error_info<errinfo::tag_comment, std::string>;
// The file-system path the failure concerns.
using tag_path = boost::error_info<errinfo::tag_path, std::string>;

}  // namespace dev::core
