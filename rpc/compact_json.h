#pragma once

#include <json/json.h>

#include <string>

namespace dev::rpc {

// Writes a value exactly as jsoncpp's StreamWriterBuilder does with
// indentation "" (one line, no spaces, object members in byte order of their
// keys, non-ASCII escaped as \u sequences), without a trailing newline.
// Plain ASCII strings and integers are written directly, which makes large
// answers (a block of thousands of items) several times cheaper; everything
// else is handed to the library's own writer.
std::string toCompactJson(const Json::Value& value);

// Appends the compact form of `value` to `out`.
void appendCompactJson(const Json::Value& value, std::string& out);

}  // namespace dev::rpc
