/*
 * Keeps the two node lists of one discovery bucket, searching each by node id in a linear scan.
 * The methods take replacementsMutex themselves, while in this file only deleteEntriesNode takes
 * entriesMutex.
 */
#include "p2p/discovery/bucket.h"

#include <algorithm>

namespace dev::p2p {

namespace {

using NodeList = std::list<std::shared_ptr<Node>>;

int positionOf(const NodeList& nodes, const utils::bytes<64>& id) {
    int position = 0;
    for (const auto& node : nodes) {
        if (node->nodeInfo->id == id) return position;
        ++position;
    }
    return -1;
}

void eraseFirst(NodeList& nodes, const utils::bytes<64>& id) {
    const auto found = std::find_if(nodes.begin(), nodes.end(),
                                    [&](const auto& node) { return node->nodeInfo->id == id; });
    if (found != nodes.end()) nodes.erase(found);
}

}  // namespace

int Bucket::entriesContainNode(const utils::bytes<64>& id) const {
    return positionOf(entries, id);
}

int Bucket::replacementsContainNode(const utils::bytes<64>& id) {
    std::lock_guard<std::mutex> lock(replacementsMutex);
    return positionOf(replacements, id);
}

void Bucket::addEntries(const std::shared_ptr<Node>& node) {
    entries.push_back(node);
    // This keeps an id out of both lists at once. It takes replacementsMutex while the caller
    // holds entriesMutex, which is the lock order the bucket requires.
    deleteReplacementNode(node);
    node->lastSeen = Node::Clock::now();
}

void Bucket::addReplacement(const std::shared_ptr<Node>& node) {
    std::lock_guard<std::mutex> lock(replacementsMutex);
    // The duplicate check comes before trimming, so a duplicate evicts nothing.
    if (positionOf(replacements, node->nodeInfo->id) != -1) return;
    while (replacements.size() >= c_maxReplacements) replacements.pop_back();
    replacements.push_front(node);
}

void Bucket::deleteEntriesNode(const std::shared_ptr<Node>& node) {
    std::lock_guard<std::mutex> lock(entriesMutex);
    eraseFirst(entries, node->nodeInfo->id);
}

void Bucket::deleteReplacementNode(const std::shared_ptr<Node>& node) {
    std::lock_guard<std::mutex> lock(replacementsMutex);
    eraseFirst(replacements, node->nodeInfo->id);
}

}  // namespace dev::p2p
