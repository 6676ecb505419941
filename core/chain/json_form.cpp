/*
 * Wraps the JSON library so callers get compact one-line text, and get null, an empty string or
 * zero instead of an exception when a member is missing or has the wrong type.
 */
#include "core/chain/json_form.h"

#include <json/writer.h>

#include <memory>
#include <sstream>

namespace dev::core {

std::string compactJson(Json::Value const& value) {
    // The builder is not shared between threads: each call has its own.
    Json::StreamWriterBuilder builder;
    // With an empty indentation string the writer puts the whole value on a single line.
    builder["indentation"] = "";
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    std::ostringstream out;
    writer->write(value, &out);
    return out.str();
}

Json::Value jsonMember(Json::Value const& json, char const* key) {
    if (!json.isObject()) return Json::Value();
    // find takes a begin and end pointer, so the key's length is counted up to its terminating
    // null.
    Json::Value const* found = json.find(key, key + std::char_traits<char>::length(key));
    return found ? *found : Json::Value();
}

std::string jsonText(Json::Value const& value) {
    return value.isString() ? value.asString() : std::string();
}

uint64_t jsonUnsigned(Json::Value const& value) {
    return value.isUInt64() ? value.asUInt64() : 0;
}

}  // namespace dev::core
