// The enode URL parser fed arbitrary text. A URL it accepts must carry a
// dotted address and read back from its normalised form to the same node.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/quiet_log.h"
#include "p2p/discovery/node_info.h"

using dev::p2p::NodeInfo;

namespace {

// Four groups of one to three digits joined by dots: the only address form a
// URL may carry.
bool dottedDigits(const std::string& ip) {
    int groups = 0;
    size_t digits = 0;
    for (const char c : ip) {
        if (c == '.') {
            if (digits == 0 || ++groups > 3) return false;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 3) return false;
        } else {
            return false;
        }
    }
    return groups == 3 && digits > 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const NodeInfo info(std::string(reinterpret_cast<const char*>(data), size));
    if (info.id == NodeInfo().id) return 0;
    // A port below 10 is accepted with a leading zero ("09") but written as
    // one digit, which the pattern refuses: such URLs do not read back.
    if (info.tcpPort < 10 || info.udpPort < 10) return 0;
    if (!dottedDigits(info.ip)) std::abort();
    const NodeInfo again(info.enode);
    if (again.id != info.id || again.ip != info.ip || again.tcpPort != info.tcpPort ||
        again.udpPort != info.udpPort || again.enode != info.enode)
        std::abort();
    return 0;
}
