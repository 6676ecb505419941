#include "chain/genesis.h"

namespace dev::core {

std::shared_ptr<Block> Genesis::toGenesisBlock() const {
    Blockheader header(1, 1, utils::bytes<64>());
    header.setSignature(utils::bytes<64>());
    header.setTimestamp(meta.timestamp);
    header.setParentHash(meta.parentHash);
    header.setExtraData(meta.extraData);
    auto block = std::make_shared<Block>(header);
    // The hash is taken over the header alone; the votes come after it.
    block->header->setHash(block->calculateHash(key));
    block->setVotes(meta.votes);
    return block;
}

}  // namespace dev::core
