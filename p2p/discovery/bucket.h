#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "p2p/discovery/node.h"
#include "utils/bytes.h"

namespace dev::p2p {

// One bucket of the discovery table: up to 16 live entries, least recently
// seen at the front, and up to 10 replacement candidates, newest at the
// front. No node id occurs twice within one bucket, in either list or across
// both.
//
// Locks: entriesMutex guards entries, replacementsMutex guards replacements;
// when both are held, entriesMutex is taken first. Anyone walking or copying
// entries, inside the table or outside, holds entriesMutex meanwhile.
class Bucket {
public:
    static constexpr std::size_t c_maxEntries = 16;
    static constexpr std::size_t c_maxReplacements = 10;

    // Position of the first entry with that id, or -1. The caller holds
    // entriesMutex.
    int entriesContainNode(const utils::bytes<64>& id) const;
    // Position of the first replacement with that id, or -1. Takes
    // replacementsMutex.
    int replacementsContainNode(const utils::bytes<64>& id);

    // Appends the node to entries, removes its id from replacements and marks
    // it seen now. The caller holds entriesMutex.
    void addEntries(const std::shared_ptr<Node>& node);
    // Inserts the node at the front of replacements, dropping the oldest to
    // keep at most 10; nothing changes when its id is already there. Takes
    // replacementsMutex.
    void addReplacement(const std::shared_ptr<Node>& node);
    // Removes the first entry with the node's id; the others keep their
    // order. Takes entriesMutex.
    void deleteEntriesNode(const std::shared_ptr<Node>& node);
    // Removes the first replacement with the node's id. Takes
    // replacementsMutex.
    void deleteReplacementNode(const std::shared_ptr<Node>& node);

    std::mutex entriesMutex;
    std::mutex replacementsMutex;
    std::list<std::shared_ptr<Node>> entries;
    std::list<std::shared_ptr<Node>> replacements;
};

}  // namespace dev::p2p
