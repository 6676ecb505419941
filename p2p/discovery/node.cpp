/*
 * Builds discovery-table entries from an enode URL or from a parsed record, with lastSeen set at
 * creation, and formats an entry's UDP endpoint and id for log lines.
 */
#include "p2p/discovery/node.h"

#include "crypto/key_face.h"

namespace dev::p2p {

Node::Node(const std::string& url) : Node(std::make_shared<NodeInfo>(url)) {}

Node::Node(std::shared_ptr<NodeInfo> info) : lastSeen(Clock::now()), nodeInfo(std::move(info)) {}

std::string Node::info() const {
    return "address: " + nodeInfo->ip + ":" + std::to_string(nodeInfo->udpPort) +
           ", nodeID: " + nodeInfo->id.toString(false);
}

utils::bytes<64> Node::calculateNodeID(const crypto::KeyFace& key) {
    return key.getPublicKey();
}

}  // namespace dev::p2p
