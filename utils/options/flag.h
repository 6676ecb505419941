#pragma once

#include <cstdint>
#include <string>

namespace dev::utils {

// Process-wide settings filled by init_flags (version by setVersion): zero,
// false or empty until set. They are written once at start-up, before any
// node is built, and only read afterwards (no lock). Only blockTxLimit is
// read when a node is built; the test network sets it itself.
extern uint16_t tcpPort;
extern uint16_t udpPort;
extern bool genVote;
extern bool http;
extern uint16_t httpPort;
extern std::string httpAddr;
extern std::string db;  // a name of dbKindsTable, stored unchecked
extern uint32_t blockTxLimit;
extern std::string version;

// Builds the nine-line version banner into `version` (lines joined by a line
// feed, none after the last). Call once at start-up, before anything reads it.
void setVersion();

// Parses the command line into the settings above and the data directory.
// Returns 0 when the node shall run, -1 when the process shall end: after
// printing the option table (help) or `version` to standard output, or after
// logging "Error: " + the parser's message. On -1 no setting is changed.
int init_flags(int argc, const char* const argv[]);

}  // namespace dev::utils
