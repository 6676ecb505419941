/*
 * Writes JSON values in the library's compact one-line form and reads object members without
 * throwing. appendCompactJson walks a value recursively and writes nulls, booleans, integers,
 * plain strings, arrays and objects itself. It hands reals, and strings that need escaping, to one
 * shared library writer set to no indentation and no comments. The reading helpers turn any
 * missing or mistyped member into null, empty text or zero.
 */
#include "chain/json_form.h"

#include <json/writer.h>

namespace dev::core {

namespace {

Json::StreamWriterBuilder const& libraryWriter() {
    // Built once by a function-local static and only read afterwards, so concurrent calls share
    // one builder.
    static Json::StreamWriterBuilder const builder = [] {
        Json::StreamWriterBuilder made;
        made["indentation"] = "";
        made["commentStyle"] = "None";
        return made;
    }();
    return builder;
}

// Printable ASCII without '"' and '\\' is written as it is by the library.
bool isPlain(char const* begin, char const* end) {
    for (char const* c = begin; c != end; ++c) {
        auto const byte = static_cast<unsigned char>(*c);
        // Stops at the first control byte, quote, backslash, or byte 0x7f and above; "ab\n" fails
        // at the newline and goes to the library, which escapes it.
        if (byte < 0x20 || byte >= 0x7f || byte == '"' || byte == '\\') return false;
    }
    return true;
}

void appendString(char const* begin, char const* end, std::string& out) {
    if (isPlain(begin, end)) {
        out += '"';
        out.append(begin, end);
        out += '"';
    } else {
        // The Value is built from the byte range, so text with embedded zero bytes is written
        // whole.
        out += Json::writeString(libraryWriter(), Json::Value(begin, end));
    }
}

}  // namespace

void appendCompactJson(Json::Value const& value, std::string& out) {
    switch (value.type()) {
        case Json::nullValue:
            out += "null";
            break;
        case Json::booleanValue:
            out += value.asBool() ? "true" : "false";
            break;
        case Json::intValue:
            // Signed values use asLargestInt so negatives such as -42 print with their sign, as
            // the library does.
            out += std::to_string(value.asLargestInt());
            break;
        case Json::uintValue:
            out += std::to_string(value.asLargestUInt());
            break;
        case Json::realValue:
            // Reals go to the library so that their precision and exponent form match its output.
            out += Json::writeString(libraryWriter(), value);
            break;
        case Json::stringValue: {
            char const* begin = nullptr;
            char const* end = nullptr;
            if (value.getString(&begin, &end)) {
                appendString(begin, end, out);
            } else {
                // A string value without storage is written as empty text.
                out += "\"\"";
            }
            break;
        }
        case Json::arrayValue: {
            out += '[';
            Json::ArrayIndex const size = value.size();
            for (Json::ArrayIndex i = 0; i < size; ++i) {
                if (i > 0) out += ',';
                appendCompactJson(value[i], out);
            }
            out += ']';
            break;
        }
        case Json::objectValue: {
            out += '{';
            bool first = true;
            // Members iterate in the library's key order, the order it writes.
            for (auto member = value.begin(); member != value.end(); ++member) {
                if (!first) out += ',';
                first = false;
                char const* end = nullptr;
                // The end pointer gives the name's length, so names holding zero bytes come out
                // whole.
                char const* begin = member.memberName(&end);
                appendString(begin, end, out);
                out += ':';
                appendCompactJson(*member, out);
            }
            out += '}';
            break;
        }
    }
}

std::string compactJson(Json::Value const& value) {
    std::string out;
    appendCompactJson(value, out);
    return out;
}

Json::Value jsonMember(Json::Value const& json, char const* key) {
    // Anything that is not an object, including null and arrays, gives null instead of reaching
    // the library's lookup.
    if (!json.isObject()) return Json::Value();
    Json::Value const* found = json.find(key, key + std::char_traits<char>::length(key));
    return found ? *found : Json::Value();
}

std::string jsonText(Json::Value const& value) {
    // The type check keeps asString from throwing or converting; a number such as 5 gives empty
    // text.
    return value.isString() ? value.asString() : std::string();
}

uint64_t jsonUnsigned(Json::Value const& value) {
    // Negative integers and strings such as "7" read as 0.
    return value.isUInt64() ? value.asUInt64() : 0;
}

}  // namespace dev::core
