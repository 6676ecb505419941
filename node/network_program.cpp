/*
 * Drives a test network from a signal loop. It starts the network, rewrites the status report on a
 * fixed beat while no signal arrives, then stops every node within a time bound and writes a last
 * report. oneLine turns any caught exception into one line for an operator.
 */
#include "node/network_program.h"

#include <glog/logging.h>
#include <json/value.h>

#include <algorithm>
#include <boost/exception/get_error_info.hpp>
#include <iomanip>
#include <memory>
#include <sstream>
#include <utility>

#include "db/db_exceptions.h"
#include "node/status_report.h"
#include "utils/exceptions.h"
#include "utils/utils.h"

namespace dev::core {

namespace {

using Clock = std::chrono::steady_clock;

// Reads the steady clock, so changes to the wall clock cannot skew it; 1.234 s elapsed gives
// "1.23".
std::string secondsSince(Clock::time_point began) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(2)
         << std::chrono::duration<double>(Clock::now() - began).count();
    return text.str();
}

}  // namespace

std::string oneLine(const std::exception& error) {
    if (const auto* store = dynamic_cast<const db::DatabaseError*>(&error))
        return db::errorLine(*store);
    if (const auto* tagged = dynamic_cast<const boost::exception*>(&error))
        if (const auto* comment = boost::get_error_info<tag_comment>(*tagged)) return *comment;
    std::string text = error.what();
    // "disk\nfull" becomes "disk full", so the message stays on one log line.
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

int runTestNetwork(utils::StopSignals& signals, const TestNetworkSettings& settings,
                   TestNetworkKeys keys, const boost::filesystem::path& report) {
    // Held by pointer so that the stop can release it inside the time bound.
    std::unique_ptr<TestNetwork> network;
    try {
        network = std::make_unique<TestNetwork>(startTestNetwork(settings, std::move(keys)));
    } catch (const std::exception& error) {
        LOG(ERROR) << "The test network did not start: " << oneLine(error);
        return 1;
    }
    // An empty path turns every report off, the last one included.
    const auto writeReport = [&] {
        if (!report.empty()) writeStatusReport(report, network->nodes, network->ports);
    };

    writeReport();
    auto nextReport = Clock::now() + c_reportInterval;
    int signal = 0;
    // Clamped to zero so an overdue report means an immediate wake-up, not a negative wait; next
    // due in 1200 ms gives 1200.
    const auto untilReport = [&] {
        return std::max(
            std::chrono::milliseconds(0),
            std::chrono::duration_cast<std::chrono::milliseconds>(nextReport - Clock::now()));
    };
    // A zero result means the wait ended without a signal.
    while ((signal = signals.wait(untilReport())) == 0) {
        // An early wake-up before the report is due goes back to waiting.
        if (Clock::now() < nextReport) continue;
        writeReport();
        // Advanced from the old due time, not from now, so the reports keep their beat after a
        // slow write.
        nextReport += c_reportInterval;
    }

    const auto began = Clock::now();
    LOG(INFO) << "Stopping the test network on " << utils::StopSignals::name(signal) << " (within "
              << c_stopLimit.count() << " s; a second signal ends it at once)";
    // Taken before the stop, while the nodes still hold their sessions.
    Json::Value last = statusReport(network->nodes, network->ports);
    // Released within the bound too: the nodes' threads end as they go.
    signals.stopWithin(
        [&] {
            network->stop();
            network.reset();
        },
        c_stopLimit, "The test network");
    for (const auto& port : last.getMemberNames()) last[port]["stopped"] = true;
    if (!report.empty()) utils::writeFile(report, last.toStyledString());
    LOG(INFO) << "The test network stopped in " << secondsSince(began) << " s";
    google::FlushLogFiles(google::GLOG_INFO);
    return 0;
}

}  // namespace dev::core
