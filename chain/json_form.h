#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace dev::core {

// Helpers of the JSON forms of the chain objects and of the RPC answers.
// Output is the JSON library's compact one-line form (members in ascending
// key order); input never throws on a missing or mistyped member.

// Writes a value exactly as the library's StreamWriterBuilder does with
// indentation "" (one line, no spaces, object members in byte order of their
// keys, non-ASCII escaped as \u sequences), without a trailing newline.
// Plain ASCII strings and integers are written directly, which makes large
// answers (a block of thousands of items) several times cheaper; everything
// else is handed to the library's own writer.
std::string compactJson(Json::Value const& value);
// Appends the compact form of `value` to `out`.
void appendCompactJson(Json::Value const& value, std::string& out);

// The member when `json` is an object holding it, otherwise null.
Json::Value jsonMember(Json::Value const& json, char const* key);
// The text of a string value; empty for anything else.
std::string jsonText(Json::Value const& value);
// The value of an unsigned integer; 0 for anything else.
uint64_t jsonUnsigned(Json::Value const& value);

}  // namespace dev::core
