/*
 * Walks a jsoncpp value recursively and appends its one-line form to a string. Null, booleans,
 * integers, arrays, objects and strings without special bytes are written here; reals and strings
 * needing escapes go to the library writer, set up with no indentation, so the pieces join into
 * the same text that writer gives for the whole value.
 */
#include "rpc/compact_json.h"

namespace dev::rpc {

namespace {

const Json::StreamWriterBuilder& libraryWriter() {
    // Built once on first use, which C++11 makes thread-safe, and shared by every call;
    // commentStyle None keeps comments attached to values out of the text.
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder made;
        made["indentation"] = "";
        made["commentStyle"] = "None";
        return made;
    }();
    return builder;
}

// Printable ASCII without '"' and '\\' is written as it is by the library.
bool isPlain(const char* begin, const char* end) {
    for (const char* c = begin; c != end; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        // Control bytes, 0x7f and above (every byte of a multibyte UTF-8 sequence among them), the
        // quote and the backslash send the whole string to the library writer.
        if (byte < 0x20 || byte >= 0x7f || byte == '"' || byte == '\\') return false;
    }
    return true;
}

void appendString(const char* begin, const char* end, std::string& out) {
    if (isPlain(begin, end)) {
        out += '"';
        out.append(begin, end);
        out += '"';
    } else {
        // Json::Value(begin, end) takes the length from the range, so embedded NUL bytes are kept.
        out += Json::writeString(libraryWriter(), Json::Value(begin, end));
    }
}

}  // namespace

void appendCompactJson(const Json::Value& value, std::string& out) {
    switch (value.type()) {
        case Json::nullValue:
            out += "null";
            break;
        case Json::booleanValue:
            out += value.asBool() ? "true" : "false";
            break;
        case Json::intValue:
            // The largest integer types keep 64-bit values whole.
            out += std::to_string(value.asLargestInt());
            break;
        case Json::uintValue:
            out += std::to_string(value.asLargestUInt());
            break;
        case Json::realValue:
            // Reals go to the library so their digits and exponent form match its own output.
            out += Json::writeString(libraryWriter(), value);
            break;
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            // getString fails when the value holds no string buffer; that is written as an empty
            // string.
            if (value.getString(&begin, &end)) {
                appendString(begin, end, out);
            } else {
                out += "\"\"";
            }
            break;
        }
        case Json::arrayValue: {
            out += '[';
            const Json::ArrayIndex size = value.size();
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
                const char* end = nullptr;
                // The end pointer gives the key's full length, so a key with embedded NUL bytes is
                // written whole.
                const char* begin = member.memberName(&end);
                appendString(begin, end, out);
                out += ':';
                appendCompactJson(*member, out);
            }
            out += '}';
            break;
        }
    }
}

std::string toCompactJson(const Json::Value& value) {
    std::string out;
    appendCompactJson(value, out);
    return out;
}

}  // namespace dev::rpc
