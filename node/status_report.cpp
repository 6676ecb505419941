/*
 * Builds a JSON snapshot of each node's sessions and discovery table, and writes it whole to a
 * file.
 */
#include "node/status_report.h"

#include <mutex>

#include "node/client.h"
#include "utils/utils.h"

namespace dev::core {

Json::Value statusReport(const std::vector<std::shared_ptr<Client>>& nodes,
                         const PortTable& ports) {
    Json::Value report(Json::objectValue);
    for (const auto& node : nodes) {
        const p2p::Host& host = *node->host;
        Json::Value connected(Json::arrayValue);
        {
            // The session map changes while the node runs, so it is read only under the host's
            // mutex.
            std::lock_guard<std::mutex> lock(host.sessionsMutex);
            for (const auto& entry : host.sessions) {
                const auto port = ports.find(entry.first);
                // A peer whose id is not in the table shows as 0.
                connected.append(port == ports.end() ? 0 : port->second);
            }
        }
        // Appending converts the null value to an array, so an empty table stays null.
        Json::Value inKadTable;  // null until the first entry
        for (const auto& entry : host.table->allNodes())
            inKadTable.append(static_cast<Json::Int>(entry->nodeInfo->tcpPort));
        // Keyed by the node's own TCP port as decimal text.
        Json::Value& own = report[std::to_string(host.self->tcpPort)];
        own["connected"] = connected;
        own["inKadTable"] = inKadTable;
    }
    return report;
}

bool writeStatusReport(const boost::filesystem::path& path,
                       const std::vector<std::shared_ptr<Client>>& nodes, const PortTable& ports) {
    return utils::writeFile(path, statusReport(nodes, ports).toStyledString());
}

}  // namespace dev::core
