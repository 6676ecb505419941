/*
 * Checks the status report built from running nodes: a JSON object keyed by each node's TCP port
 * as text, whose entries hold the ports of connected peers and an inKadTable member. Two started
 * nodes connect while a third stays unstarted, then the report is written to a file and read back.
 */
#include "node/status_report.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "node_fixture.h"
#include "utils/utils.h"

namespace dev::core::test {
namespace {

TEST(StatusReport, ListsPeersAndTableEntriesByPort) {
    TestNetwork network(3, 1, 1, 3600);
    network.start(0);
    network.start(1);
    network.genesis.meta.bootNodes.clear();
    network.build(2);  // knows nobody and is not started

    PortTable ports;
    // Keys are public keys as toString(false) text, the form the report looks peers up by, as
    // erasing one below shows.
    for (int i = 0; i < 3; ++i)
        ports[network.keys[i]->getPublicKey().toString(false)] = network.ports[i];
    const std::string first = std::to_string(network.ports[0]);
    const std::string second = std::to_string(network.ports[1]);
    const std::string lone = std::to_string(network.ports[2]);

    Json::Value report;
    // Sessions form in the background, so the report is rebuilt on each poll; the last one built
    // is what the checks below read.
    ASSERT_TRUE(dev::test::eventually(
        [&] {
            report = statusReport(network.nodes, ports);
            return report[first]["connected"].size() == 1 &&
                   report[second]["connected"].size() == 1;
        },
        std::chrono::seconds(10)));
    std::vector<std::string> keys{first, second, lone};
    // Json::Value keeps members in key order, so getMemberNames comes back sorted and the expected
    // list is sorted to match.
    std::sort(keys.begin(), keys.end());
    ASSERT_EQ(report.getMemberNames(), keys);
    for (const auto& key : {first, second, lone}) {
        ASSERT_TRUE(report.isMember(key)) << key;
        EXPECT_EQ(report[key].getMemberNames(),
                  (std::vector<std::string>{"connected", "inKadTable"}));
    }
    EXPECT_EQ(report.size(), 3u);
    // Each started node lists the other's port as its single connection.
    EXPECT_EQ(report[first]["connected"][0].asInt(), network.ports[1]);
    EXPECT_EQ(report[second]["connected"][0].asInt(), network.ports[0]);
    EXPECT_TRUE(report[second]["inKadTable"].isArray());
    // Before any session and with an empty table.
    EXPECT_TRUE(report[lone]["connected"].isArray());
    EXPECT_EQ(report[lone]["connected"].size(), 0u);
    EXPECT_TRUE(report[lone]["inKadTable"].isNull());

    // A peer missing from the port table reads as port 0.
    ports.erase(network.keys[1]->getPublicKey().toString(false));
    EXPECT_EQ(statusReport(network.nodes, ports)[first]["connected"][0].asInt(), 0);

    // The file holds the styled form, whole.
    const auto path = boost::filesystem::temp_directory_path() /
                      boost::filesystem::unique_path("status-%%%%%%%%.json");
    // The file is removed right after reading, before any check can end the test early.
    ASSERT_TRUE(writeStatusReport(path, network.nodes, ports));
    const std::string text = utils::readFile(path);
    boost::filesystem::remove(path);
    EXPECT_EQ(text.back(), '\n');
    // A tab-indented member followed by " : " is the styled layout, not the compact one.
    EXPECT_NE(text.find("\t\"" + first + "\" : "), std::string::npos) << text;
    Json::Value read;
    // Parsing the whole text back shows the file is complete JSON with all three nodes.
    ASSERT_TRUE(Json::Reader().parse(text, read));
    EXPECT_EQ(read.size(), 3u);
    EXPECT_TRUE(read[lone]["inKadTable"].isNull());
}

}  // namespace
}  // namespace dev::core::test
