#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

namespace dev::p2p::testing_support {

// The repository's proto directory, named by the build.
inline std::string protoDirectory() {
    return NODE_PROTO_DIR;
}

// Encodes the text form of a record of message.proto (or class.proto, which
// it imports) with `protoc --encode`, the reference encoder. Empty when
// protoc fails.
inline std::optional<std::string> protocEncode(const std::string& record, const std::string& text) {
    char input[] = "/tmp/protoc_in_XXXXXX";
    char output[] = "/tmp/protoc_out_XXXXXX";
    const int in = mkstemp(input);
    const int out = mkstemp(output);
    if (in < 0 || out < 0) return std::nullopt;
    ::close(in);
    ::close(out);
    std::ofstream(input) << text;
    const std::string command = "protoc --encode=" + record + " -I" + protoDirectory() +
                                " message.proto < " + input + " > " + output + " 2>/dev/null";
    const int status = std::system(command.c_str());
    std::ifstream result(output, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(result)), std::istreambuf_iterator<char>());
    std::remove(input);
    std::remove(output);
    if (status != 0) return std::nullopt;
    return bytes;
}

// Text-format bytes literal: count copies of one byte, octal-escaped.
inline std::string repeatedByte(unsigned char byte, int count) {
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
    std::string out = "\"";
    for (int i = 0; i < count; ++i) out += escaped;
    return out + "\"";
}

}  // namespace dev::p2p::testing_support
