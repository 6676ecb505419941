#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "utils/bytes.h"

namespace dev::core {
class Block;
class Transaction;
}  // namespace dev::core
namespace dev::crypto {
class KeyFace;
}  // namespace dev::crypto

namespace dev::rpc {

// What the "oru" methods read from, and hand to, a node: its sync state,
// ledger, key and submitted transactions. Every method may be called from the
// HTTP worker while the node's own threads store blocks; one that finds the
// node gone throws, and the method object answers INTERNAL_ERROR.
class OruNodeFace {
public:
    virtual ~OruNodeFace() = default;

    virtual int syncStatus() const = 0;
    virtual uint64_t ledgerHeight() const = 0;
    // The stored blocks at a height or index, in storage order; empty when none.
    virtual std::vector<std::shared_ptr<core::Block>> blocksByHeight(uint64_t height) const = 0;
    virtual std::vector<std::shared_ptr<core::Block>> blocksByIndex(uint64_t index) const = 0;
    // The stored block with that hash, or an empty pointer.
    virtual std::shared_ptr<core::Block> blockByHash(const utils::bytes<32>& hash) const = 0;
    // The node key that seals submitted transactions; never null.
    virtual crypto::KeyFace* key() const = 0;
    // What became of a submitted transaction.
    enum class Submission {
        Accepted,           // in the node's pool and handed to every open session
        Sealed,             // on the node's chain already: not pooled nor sent again
        PoolFull,           // refused: the pool holds as many as it may
        Refused,            // refused: the node is stopping, or the seal is not good
        StoreUnwritable,    // refused: the node's block store cannot be written
        JournalUnwritable,  // refused: the node's transaction journal cannot be written
    };
    // Hands a sealed transaction to the node, as one a client submitted to
    // it, and returns once the node has done with it.
    virtual Submission submitTransaction(std::shared_ptr<core::Transaction> transaction) = 0;
};

}  // namespace dev::rpc
