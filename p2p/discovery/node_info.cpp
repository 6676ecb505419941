// GCC 12 with the sanitizers reports a false maybe-uninitialized inside
// libstdc++'s regex compiler; the pattern is compiled only here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include <glog/logging.h>

#include <cstdio>

#include "crypto/key_face.h"
#include "p2p/discovery/node_info.h"
#include "utils/log_limit.h"

namespace dev::p2p {

namespace {

// The longest text that can match the pattern: scheme, id, "@", four runs of
// three digits with their three separators, ":" and five digits, then
// "?discport=" and five digits. Longer text is refused before the regex runs.
constexpr std::size_t c_maxEnodeLength = 8 + 128 + 1 + 15 + 6 + 10 + 5;

// At most this many bytes of a refused URL reach the log.
constexpr std::size_t c_maxLoggedLength = 256;

// Outside text for a log line: control and non-ASCII bytes as \xNN, cut to
// c_maxLoggedLength bytes, with "..." when cut.
std::string printable(const std::string& text) {
    std::string out;
    const std::size_t shown = std::min(text.size(), c_maxLoggedLength);
    out.reserve(shown + 16);
    for (std::size_t i = 0; i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (shown < text.size()) out += "...";
    return out;
}

// A port of two to five decimal digits; false when it exceeds 16 bits.
bool readPort(const std::string& digits, uint16_t& port) {
    const unsigned long value = std::stoul(digits);
    if (value > 0xffff) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

const std::regex& rx() {
    static const std::regex pattern(
        "^(enode://)([\\dabcdef]{128})@(\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3})((:\\d{2,5})(\\?"
        "discport=(\\d{2,5}))?)?$");
    return pattern;
}

NodeInfo::NodeInfo() : NodeInfo(utils::bytes<64>(), "", c_defaultListenPort, c_defaultListenPort) {}

NodeInfo::NodeInfo(const utils::bytes<64>& id, const std::string& ip, uint16_t tcpPort,
                   uint16_t udpPort)
    : id(id),
      ip(ip),
      tcpPort(tcpPort),
      udpPort(udpPort),
      enode(calculateEnodeID(id, ip, tcpPort, udpPort)) {}

NodeInfo::NodeInfo(const std::string& url) {
    std::smatch match;
    bool valid = url.size() <= c_maxEnodeLength && std::regex_match(url, match, rx());
    uint16_t tcp = c_defaultListenPort;
    uint16_t udp = c_defaultListenPort;
    if (valid && match[5].matched) {
        valid = readPort(match[5].str().substr(1), tcp);
        udp = tcp;
        if (valid && match[7].matched) valid = readPort(match[7].str(), udp);
    }
    if (valid) {
        id = utils::bytes<64>(match[2].str());
        ip = match[3].str();
        tcpPort = tcp;
        udpPort = udp;
    } else {
        LOG_LIMITED(INFO, "invalid nodeInfo") << "Invalid nodeInfo: " << printable(url);
    }
    enode = calculateEnodeID(id, ip, tcpPort, udpPort);
}

std::string NodeInfo::calculateEnodeID(const utils::bytes<64>& id, const std::string& ip,
                                       uint16_t tcpPort, uint16_t udpPort) {
    std::string url = "enode://" + id.toString(false) + "@" + ip + ":" + std::to_string(tcpPort);
    if (udpPort != c_defaultListenPort || udpPort != tcpPort) {
        url += "?discport=" + std::to_string(udpPort);
    }
    return url;
}

uint32_t logDistOfDigests(const utils::bytes<32>& a, const utils::bytes<32>& b) {
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned int x = a.data()[i] ^ b.data()[i];
        if (x == 0) continue;
        uint32_t leadingZeros = 0;
        for (unsigned int bit = 0x80; (x & bit) == 0; bit >>= 1) ++leadingZeros;
        return 256 - (8 * static_cast<uint32_t>(i) + leadingZeros);
    }
    return 0;
}

uint32_t logDist(const crypto::KeyFace& key, const utils::bytes<64>& a, const utils::bytes<64>& b) {
    return logDistOfDigests(key.hash(a.data(), a.size()), key.hash(b.data(), b.size()));
}

uint32_t logDist(const crypto::KeyFace& key, const std::string& a, const std::string& b) {
    return logDist(key, utils::bytes<64>(a), utils::bytes<64>(b));
}

}  // namespace dev::p2p
