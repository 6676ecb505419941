// The receiving side of the UDP discovery protocol: Ping, Pong, Findnode
// and Neighbors.
#include <glog/logging.h>

#include <boost/asio/ip/address_v4.hpp>

#include "message.pb.h"
#include "p2p/host.h"

namespace dev::p2p {

namespace {
// Entries of one Neighbors packet that are looked at.
constexpr size_t c_maxNeighbors = 16;

// An address a node can be reached at: not 0.0.0.0, broadcast or multicast.
bool usable(const boost::asio::ip::address_v4& a) {
    return !a.is_unspecified() && a != boost::asio::ip::address_v4::broadcast() &&
           !a.is_multicast();
}
}  // namespace

void Host::handle_udp_conn() {
    udp_package package;
    while (udp.receiveChannel.pop(package) == boost::fibers::channel_op_status::success)
        handle_udp_package({package.data, package.size}, package.ip, package.port);
}

void Host::handle_udp_package(const std::pair<std::shared_ptr<uint8_t[]>, int>& packet,
                              const std::string& ip, uint16_t port) {
    const uint8_t* data = packet.first.get();
    const int32_t size = packet.second;
    // A datagram that does not decode, or whose sender names no valid node,
    // is dropped before it can change anything or draw an answer.
    MessageProto head;
    if (data == nullptr || size <= 0 || !parseProto(head, data, size)) return;
    const Message message(data, size);
    if (message.type == UnknownPacket) return;
    boost::system::error_code ec;
    const auto source = boost::asio::ip::make_address_v4(ip, ec);
    if (ec) return;
    const auto now = EndpointProofs::Clock::now();
    // Asks from an endpoint that has not proven itself are refused before
    // the sender's URL is even parsed: they cost a look-up, and at most a
    // paced Ping.
    if ((message.type == FindnodePacket || message.type == NeighborsPacket) &&
        !table->proofs.proven(ip, port, now)) {
        challenge(ip, port, now);
        return;
    }
    // A Neighbors packet is taken only as the answer to a Findnode this node
    // sent there: the source of one that comes unasked may be forged.
    if (message.type == NeighborsPacket && !table->proofs.answersAsk(ip, port, now)) return;

    auto node = std::make_shared<Node>(message.from);
    NodeInfo& sender = *node->nodeInfo;
    if (sender.id == utils::bytes<64>() || sender.id == self->id) return;
    if (port != sender.udpPort) return;
    // The sender is known by the address its datagram came from.
    sender.ip = ip;
    sender.enode = NodeInfo::calculateEnodeID(sender.id, sender.ip, sender.tcpPort, sender.udpPort);

    switch (message.type) {
        case PingPacket: {
            record(node);
            PongMsg pong;
            pong.from = self->enode;
            pong.token = PingMsg(data, size).token;
            answer(pong.serialized(), ip, port, now);
            break;
        }
        case PongPacket:
            // A Pong that does not echo the token of a Ping of this node
            // proves nothing and records nothing: anyone may send one from
            // any address.
            if (!table->proofs.answered(ip, port, PongMsg(data, size).token, now)) break;
            node->provenSince.store(Node::Clock::now());
            record(node);
            table->noteProven(sender.id);
            break;
        case FindnodePacket: {
            // Sixteen URLs for one small datagram: only to an endpoint that
            // proved it receives there (above), and within its answer budget.
            NeighborsMsg neighbors;
            neighbors.from = self->enode;
            neighbors.neighbors = table->findClosestNodes(sender.id);
            answer(neighbors.serialized(), ip, port, now);
            break;
        }
        case NeighborsPacket: {
            // Up to sixteen Pings to addresses the sender chose: only for an
            // endpoint that proved it is the sender and that was asked (above).
            const NeighborsMsg listed(data, size);
            const size_t n = std::min(listed.neighbors.size(), c_maxNeighbors);
            for (size_t i = 0; i < n; ++i) {
                const NodeInfo target(listed.neighbors[i]);
                if (target.id == utils::bytes<64>() || target.id == self->id) continue;
                const auto address = boost::asio::ip::make_address_v4(target.ip, ec);
                if (ec || !usable(address)) continue;
                // A remote sender cannot point this node at its own loopback.
                if (address.is_loopback() && !source.is_loopback()) continue;
                bool known;
                {
                    Bucket* bucket = table->bucket(target.id);
                    std::lock_guard<std::mutex> lock(bucket->entriesMutex);
                    known = bucket->entriesContainNode(target.id) != -1;
                }
                if (!known) table->ping(target.ip, target.udpPort);
            }
            break;
        }
        default:
            // Session packets (NewTransactionPacket to GetBlockPacket) have no
            // meaning over UDP.
            break;
    }
}

void Host::answer(const SerializedMessage& packet, const std::string& ip, uint16_t port,
                  EndpointProofs::Clock::time_point now) {
    const auto key = EndpointProofs::keyOf(ip, port);
    if (!key || !m_answers.spend(*key, packet.second, now)) return;
    udp.send(packet, ip, port);
}

void Host::record(const std::shared_ptr<Node>& node) {
    if (!table->claimEndpoint(*node)) return;
    table->addSeenNode(node, true);
    // A boot node or member that is back (its dial failed while it was away,
    // so the connect loop would wait a minute) is dialled at the next pass.
    const auto& id = node->nodeInfo->id;
    if (table->isKept(id) && !duplicate_connect(node)) allowRedial(id);
}

void Host::challenge(const std::string& ip, uint16_t port, EndpointProofs::Clock::time_point now) {
    const auto token = table->proofs.challenge(ip, port, now);
    if (!token) return;
    PingMsg ping;
    ping.from = self->enode;
    ping.token = *token;
    // Sent to whoever the ask names as its source: an answer like the others.
    answer(ping.serialized(), ip, port, now);
}

}  // namespace dev::p2p
