#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "rpc/rpc_message.h"

namespace dev::rpc {

class HttpConnection;

// The live connections of one endpoint, for the two choices that look at all
// of them: which connection gives way when a new one arrives at the cap, and
// which are dropped when the answers waiting to be written hold too much.
//
// A connection gives way in this order: one lingering after a refusal, then
// the one idle longest (waiting for a request, or silent since it opened),
// then the one whose unfinished request began longest ago, then the writer
// that has taken nothing for longest.
//
// Answer memory counts every distinct piece of text once, however many
// answers share it; past the bound, the writers that have gone longest
// without taking a byte are dropped first.
//
// Threads: the server's I/O thread only, like the connections.
class ConnectionRoster {
public:
    ConnectionRoster(std::size_t maxConnections, std::size_t answerMemory);

    ConnectionRoster(const ConnectionRoster&) = delete;
    ConnectionRoster& operator=(const ConnectionRoster&) = delete;

    // Makes room for one more connection: at the cap, closes the one that
    // gives way. False only when nothing can give way.
    bool makeRoom();

    void enter(HttpConnection* connection);
    void leave(HttpConnection* connection);

    // Counts the pieces of `writer`'s answer as held until release();
    // past the bound, drops other writers, slowest first.
    void hold(const HttpConnection* writer, const AnswerText& answer);
    void release(const AnswerText& answer);

    // Bytes of answer text held, each shared piece once.
    std::size_t heldBytes() const { return m_heldBytes; }

private:
    struct Held {
        std::size_t size = 0;
        std::size_t holders = 0;
    };

    // The connection that gives way first, or null; `spared` never does.
    HttpConnection* firstToGo(const HttpConnection* spared, bool writersOnly) const;

    const std::size_t m_maxConnections;
    const std::size_t m_answerMemory;
    std::unordered_set<HttpConnection*> m_connections;
    std::unordered_map<const std::string*, Held> m_held;
    std::size_t m_heldBytes = 0;
};

}  // namespace dev::rpc
