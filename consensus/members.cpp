#include "consensus/members.h"

#include <vector>

namespace dev::core {

Members membersOf(const Block& genesis) {
    std::vector<utils::bytes<64>> keys;
    for (const auto& vote : genesis.getVotes())
        if (vote) keys.push_back(vote->publicKey);
    return Members(std::move(keys));
}

}  // namespace dev::core
