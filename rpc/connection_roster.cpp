/*
 * Tracks an endpoint's connections by pointer and picks which to drop by a rank of their stage and
 * by the time each entered its stage or last wrote. Connections register in their constructor and
 * leave in their destructor; a dropped one stays listed as Closed until then, and is not counted
 * or chosen. hold and release keep a count per distinct answer string, so text shared by several
 * answers counts once toward the memory bound.
 */
#include "rpc/connection_roster.h"

#include "rpc/http_connection.h"

namespace dev::rpc {

namespace {

// Lower gives way first.
int rank(HttpConnection::Stage stage) {
    // Closed gets the highest rank, though firstToGo skips closed connections before ranking.
    switch (stage) {
        case HttpConnection::Stage::Lingering:
            return 0;
        case HttpConnection::Stage::Waiting:
            return 1;
        case HttpConnection::Stage::Reading:
            return 2;
        case HttpConnection::Stage::Writing:
            return 3;
        case HttpConnection::Stage::Closed:
            break;
    }
    return 4;
}

}  // namespace

ConnectionRoster::ConnectionRoster(std::size_t maxConnections, std::size_t answerMemory)
    : m_maxConnections(maxConnections), m_answerMemory(answerMemory) {}

bool ConnectionRoster::makeRoom() {
    std::size_t open = 0;
    for (const HttpConnection* connection : m_connections) {
        if (connection->stage() != HttpConnection::Stage::Closed) ++open;
    }
    if (open < m_maxConnections) return true;
    HttpConnection* victim = firstToGo(nullptr, false);
    // Null only when no connection is open here, which at the cap means a cap of zero.
    if (victim == nullptr) return false;
    victim->drop();
    return true;
}

void ConnectionRoster::enter(HttpConnection* connection) {
    m_connections.insert(connection);
}

void ConnectionRoster::leave(HttpConnection* connection) {
    m_connections.erase(connection);
}

void ConnectionRoster::hold(const HttpConnection* writer, const AnswerText& answer) {
    for (const auto& piece : answer) {
        Held& held = m_held[piece.get()];
        // The first holder records the size and adds it to the total; later holders of the same
        // string only raise the count.
        if (held.holders++ == 0) {
            held.size = piece->size();
            m_heldBytes += held.size;
        }
    }
    // Each drop closes one writer, whose close releases its answer and lowers m_heldBytes; closed
    // writers are skipped next pass, so the loop ends.
    while (m_heldBytes > m_answerMemory) {
        HttpConnection* victim = firstToGo(writer, true);
        if (victim == nullptr) break;  // the new answer alone is over the bound
        victim->drop();                // releases its answer
    }
}

void ConnectionRoster::release(const AnswerText& answer) {
    for (const auto& piece : answer) {
        const auto found = m_held.find(piece.get());
        // A piece that was never counted is ignored.
        if (found == m_held.end()) continue;
        if (--found->second.holders == 0) {
            m_heldBytes -= found->second.size;
            m_held.erase(found);
        }
    }
}

HttpConnection* ConnectionRoster::firstToGo(const HttpConnection* spared, bool writersOnly) const {
    HttpConnection* chosen = nullptr;
    for (HttpConnection* connection : m_connections) {
        const auto stage = connection->stage();
        if (connection == spared || stage == HttpConnection::Stage::Closed) continue;
        if (writersOnly && stage != HttpConnection::Stage::Writing) continue;
        // Lowest rank wins; within one rank the earliest since() wins, so of two waiting
        // connections idle since t=10 s and t=3 s, the one from t=3 s goes.
        if (chosen == nullptr || rank(stage) < rank(chosen->stage()) ||
            (rank(stage) == rank(chosen->stage()) && connection->since() < chosen->since())) {
            chosen = connection;
        }
    }
    return chosen;
}

}  // namespace dev::rpc
