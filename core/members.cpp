/*
 * Collects the public keys of the genesis block's non-null votes.
 */
#include "core/members.h"

namespace dev::core {

Members::Members(const Block& genesis) {
    for (const auto& vote : genesis.getVotes())
        if (vote) m_keys.insert(vote->publicKey);
}

}  // namespace dev::core
