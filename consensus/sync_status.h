#pragma once

namespace dev::core {

// The node's sync state. The node object holds it as a std::atomic<int> and
// shares it by pointer: the sealing engine writes Unsynced and Synced, the
// synchroniser writes Syncing. Proposals, votes and relayed blocks happen only
// while it is Synced.
enum SyncStatus : int {
    Synced = 0,
    Unsynced = 1,
    Syncing = 2,
};

}  // namespace dev::core
