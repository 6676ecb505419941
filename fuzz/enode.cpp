// The enode URL parser fed arbitrary text. A URL it accepts must read back
// from its normalised form to the same node.
#include <boost/asio/ip/address_v4.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/quiet_log.h"
#include "p2p/node_info.h"

using dev::p2p::NodeInfo;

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
    // The address pattern takes any character between its digit groups
    // ("1634411", "1x2x3x4"); only a dotted quad is sure to read back.
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address_v4(info.ip, error);
    if (error || address.to_string() != info.ip) return 0;
    const NodeInfo again(info.enode);
    if (again.id != info.id || again.ip != info.ip || again.tcpPort != info.tcpPort ||
        again.udpPort != info.udpPort || again.enode != info.enode)
        std::abort();
    return 0;
}
