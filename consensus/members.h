#pragma once

#include "chain/block.h"
#include "p2p/discovery/members.h"

namespace dev::core {

// The network's members as the chain knows them: only a member's vote
// counts and only a member seals; everyone else may still hold the chain and
// serve it. The host keeps the same set (p2p/members.h).
using Members = p2p::Members;

// The members a genesis block names: the public keys of its votes, alike on
// every node of the network.
Members membersOf(const Block& genesis);

}  // namespace dev::core
