#pragma once

#include <cstdint>
#include <regex>
#include <string>

#include "utils/bytes.h"

namespace dev::crypto {
class KeyFace;
}

namespace dev::p2p {

// Default TCP and UDP port of a node.
constexpr uint16_t c_defaultListenPort = 30303;
// Address text of the local host.
inline constexpr char c_localhostIp[] = "127.0.0.1";

// The enode URL pattern, always matched against the whole text:
// "enode://" + 128 lowercase hex digits + "@" + address [":" port ["?discport=" port]].
// Compiled once per process, on first use.
const std::regex& rx();

// A node's identity as other nodes see it: its id (the 64-byte public key,
// x then y), its IPv4 address text, its TCP and UDP ports and the enode URL
// derived from those four. An all-zero id marks a record that describes no
// valid node (an unparsable URL, or a placeholder filled in later).
//
// A plain value, intentionally copyable. Built by one thread, then only read.
struct NodeInfo {
    utils::bytes<64> id;
    std::string ip;
    uint16_t tcpPort = c_defaultListenPort;
    uint16_t udpPort = c_defaultListenPort;
    std::string enode;

    // The zero-id record: no address, both ports 30303.
    NodeInfo();
    // Takes the four values unchanged and derives enode from them.
    NodeInfo(const utils::bytes<64>& id, const std::string& ip, uint16_t tcpPort, uint16_t udpPort);
    // Parses an enode URL. Text that does not match the pattern as a whole, or
    // whose port does not fit 16 bits, yields the zero-id record and an INFO
    // line "Invalid nodeInfo: " with the text (bounded, control bytes escaped).
    // enode holds the normalised form, not the input text.
    explicit NodeInfo(const std::string& url);

    // "enode://" + id as 128 lowercase hex digits + "@" + ip + ":" + tcpPort,
    // then "?discport=" + udpPort when udpPort is not 30303 or differs from
    // tcpPort, so that the parser, which takes a lone port for both, reads
    // back the same two ports.
    static std::string calculateEnodeID(const utils::bytes<64>& id, const std::string& ip,
                                        uint16_t tcpPort, uint16_t udpPort);
};

// Log distance of two node ids: the bit length (0 to 256) of the XOR of
// their SM3 digests, read as a 256-bit big-endian number. The key is used
// only for hashing. Symmetric; 0 for an id and itself. Keeps no state.
uint32_t logDist(const crypto::KeyFace& key, const utils::bytes<64>& a, const utils::bytes<64>& b);
// The same over ids given as hex text (parsed as bytes<64> text).
uint32_t logDist(const crypto::KeyFace& key, const std::string& a, const std::string& b);

// Log distance of two 32-byte digests: the bit length of their XOR.
uint32_t logDistOfDigests(const utils::bytes<32>& a, const utils::bytes<32>& b);

}  // namespace dev::p2p
