#pragma once

#include <json/value.h>

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace dev::core {

class Client;

// Node id (128 lowercase hex digits) -> that node's TCP port.
using PortTable = std::unordered_map<std::string, int32_t>;

// Where the test network reports its connectivity.
inline constexpr char c_statusReportPath[] = "/tmp/korvalith_test_network.json";

// The connectivity report of a set of nodes: one member per node, keyed by
// its TCP port as decimal text, holding "connected" (the TCP ports of the
// peers with a session, from `ports`, 0 for a peer not in it; [] when none)
// and "inKadTable" (the TCP ports of the discovery table's entries; null
// when the table is empty). Reads each host's session map under its lock
// while the nodes run; the result is a snapshot.
Json::Value statusReport(const std::vector<std::shared_ptr<Client>>& nodes, const PortTable& ports);

// Replaces the file whole with the styled report; false (with writeFile's
// error line) when it cannot be written.
bool writeStatusReport(const boost::filesystem::path& path,
                       const std::vector<std::shared_ptr<Client>>& nodes, const PortTable& ports);

}  // namespace dev::core
