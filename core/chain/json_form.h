#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace dev::core {

// Helpers of the chain objects' JSON forms. Output is the JSON library's
// compact one-line form (members in ascending key order); input never
// throws on a missing or mistyped member.

// One line without spaces, no trailing newline.
std::string compactJson(Json::Value const& value);

// The member when `json` is an object holding it, otherwise null.
Json::Value jsonMember(Json::Value const& json, char const* key);
// The text of a string value; empty for anything else.
std::string jsonText(Json::Value const& value);
// The value of an unsigned integer; 0 for anything else.
uint64_t jsonUnsigned(Json::Value const& value);

}  // namespace dev::core
