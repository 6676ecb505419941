// Every packet class read from the same arbitrary bytes, as a dispatcher
// would after reading the head, then encoded again and read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "chain/block.h"
#include "chain/blockheader.h"
#include "chain/punish.h"
#include "chain/transaction.h"
#include "chain/vote.h"
#include "fuzz/quiet_log.h"
#include "p2p/discovery/node_info.h"
#include "p2p/message.h"

using namespace dev::p2p;

namespace {

// Aborts on a false condition, so any broken expectation ends the run as a crash on this input.
void check(bool condition) {
    if (!condition) std::abort();
}

// Encodes the packet and reads the head back: the kind survives, clamped to
// a known one.
void roundTrip(const Message& packet) {
    const SerializedMessage bytes = packet.serialized();
    // The encoder returns a buffer and its length; a negative length, or a null buffer with a
    // nonzero length, would make the reread below touch memory it does not own.
    check(bytes.second >= 0);
    check(bytes.second == 0 || bytes.first != nullptr);
    const Message head(bytes.first.get(), bytes.second);
    check(head.type == knownMessageType(packet.type));
}

// A decoded packet must hold an item even when the bytes are garbage; toJson is called only to run
// its code over that item, and its result is dropped.
template <typename Item>
void touch(const std::shared_ptr<Item>& item) {
    check(item != nullptr);
    (void)item->toJson();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Packet constructors take an int32_t length, so larger inputs are skipped rather than cast to
    // a negative length.
    if (size > size_t(std::numeric_limits<int32_t>::max())) return 0;
    const auto n = static_cast<int32_t>(size);

    // Reading only the head must already leave a kind that knownMessageType keeps as it is.
    const Message head(data, n);
    check(head.type == knownMessageType(head.type));
    roundTrip(head);

    const NeighborsMsg neighbors(data, n);
    roundTrip(neighbors);
    // Each neighbor entry is also parsed into a NodeInfo, only to run that parser on decoded text.
    for (const auto& url : neighbors.neighbors) (void)NodeInfo(url);

    const TCPMessage session(data, n);
    roundTrip(session);

    const NewTransactionMsg transaction(data, n);
    touch(transaction.transaction);
    roundTrip(transaction);

    const NewVoteMsg vote(data, n);
    touch(vote.vote);
    roundTrip(vote);

    const NewBlockMsg block(data, n);
    // touch proves the block pointer non-null before info() is called on it below.
    touch(block.block);
    (void)block.block->info();
    roundTrip(block);

    const NewPunishMsg punish(data, n);
    touch(punish.punish);
    roundTrip(punish);

    const RequestSyncMsg request(data, n);
    touch(request.header);
    roundTrip(request);

    const ResponseSyncMsg response(data, n);
    roundTrip(response);

    const SyncBlockMsg syncBlock(data, n);
    touch(syncBlock.block);
    roundTrip(syncBlock);

    const BlockInvMsg inventory(data, n);
    touch(inventory.header);
    roundTrip(inventory);

    const GetBlockMsg getBlock(data, n);
    touch(getBlock.header);
    roundTrip(getBlock);
    return 0;
}
