#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/block.h"
#include "chain/vote.h"
#include "utils/bytes.h"

namespace dev::crypto {
class KeyFace;
}

namespace dev::core {

// The parameters from which every node of one network derives the same
// first block, with the slot interval and boot nodes that the node object
// hands on. Filled member by member; copied by value (copies share the vote
// objects), one copy per node with that node's key.
struct Genesis {
    struct Meta {
        int32_t slotSeconds = 0;
        uint64_t timestamp = 0;
        std::string extraData;
        utils::bytes<32> parentHash;
        Votes votes;
        std::vector<std::string> bootNodes;
    };

    // A new genesis block: height 1, index 1, zero proposer key and
    // signature, the configured time stamp, parent hash and extra data. Its
    // hash is taken before the votes (a copy of the list) are attached, so it
    // depends neither on the votes nor on the key. Never sealed, so it does
    // not pass Block::verifySeal.
    std::shared_ptr<Block> toGenesisBlock() const;

    // Not owned; only its SM3 hashing is used.
    crypto::KeyFace* key = nullptr;
    Meta meta;
};

}  // namespace dev::core
