#pragma once

#include <boost/filesystem/path.hpp>
#include <chrono>
#include <exception>
#include <string>

#include "node/test_network.h"
#include "utils/stop_signals.h"

namespace dev::core {

// How long a stopping test network may take before the process ends
// without waiting for it.
inline constexpr std::chrono::seconds c_stopLimit{5};
// How often a running test network's status report is written.
inline constexpr std::chrono::seconds c_reportInterval{5};

// Runs the test network as its programs do (korvalith, bench_soak_network):
// - starts it; when it cannot start, one ERROR line "The test network did
//   not start: ..." says what failed and what to check, the nodes started
//   before have stopped, and the result is 1;
// - writes the status report to `report` (unless empty) at once and every
//   c_reportInterval, until SIGINT or SIGTERM;
// - then one line says the stop begins, the nodes stop within c_stopLimit
//   (a second signal ends the process at once; see StopSignals), the report
//   is written a last time with the members it had when the stop began and
//   "stopped": true in each node's entry, one line says the network stopped
//   and how long that took, the log is flushed and the result is 0.
// `signals` must have been made before any thread started.
int runTestNetwork(utils::StopSignals& signals, const TestNetworkSettings& settings,
                   TestNetworkKeys keys, const boost::filesystem::path& report);

// An error on one line for an operator: a store's errorLine, a tagged
// error's comment, otherwise what() with its line ends made blanks.
std::string oneLine(const std::exception& error);

}  // namespace dev::core
