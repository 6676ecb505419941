// Writes the seed corpora of the harnesses from the real encoders, so that
// fuzzing starts from real traffic: fuzz_make_corpus <fuzz/corpus>.
// Seeds are named seed-<what>; regression inputs found later sit beside
// them under other names and are left alone.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "chain/block.h"
#include "chain/json_form.h"
#include "fuzz/fresh_key.h"
#include "p2p/codec/tq_tcp_codec.h"
#include "p2p/discovery/node_info.h"
#include "p2p/message.h"
#include "test/crypto/sm2_reference.h"

using namespace dev;
namespace fs = std::filesystem;

namespace {

// Corpus root, set by main from its one argument before any seed is written; each harness gets its
// own directory beneath it.
fs::path g_root;

// Creates the harness directory if needed and writes the bytes unchanged as "seed-<name>"; a seed
// of the same name is replaced, while any other file in the directory is left alone.
void write(const std::string& harness, const std::string& name, const std::string& bytes) {
    const fs::path dir = g_root / harness;
    fs::create_directories(dir);
    std::ofstream(dir / ("seed-" + name), std::ios::binary) << bytes;
}

// Copies exactly `second` bytes from the serialized buffer, so embedded zero bytes survive.
std::string text(const p2p::SerializedMessage& message) {
    return std::string(reinterpret_cast<const char*>(message.first.get()), message.second);
}

// One freshly keyed set of records shared by every seed family; the same key signs all of them and
// names the node in every packet's URL.
struct Sample {
    std::unique_ptr<crypto::KeyFace> key = freshKey();
    std::shared_ptr<core::Transaction> transaction;
    std::shared_ptr<core::Vote> vote;
    std::shared_ptr<core::Punish> punish;
    std::shared_ptr<core::Block> block;

    // The order matters: the punishment is built from the transaction's and vote's hashes and
    // signatures, so it follows them, and the block is sealed last, after its transactions, votes
    // and punishments are attached.
    Sample() {
        transaction = std::make_shared<core::Transaction>();
        transaction->data = utils::bytes<64>(std::string(128, 'e'));
        transaction->seal(key.get());
        vote = std::make_shared<core::Vote>(key.get(), "seed");
        // Takes the transaction's hash and signature after `seal`, so it carries the sealed
        // values.
        punish = std::make_shared<core::Punish>(transaction->hash, transaction->signature,
                                                vote->hash, vote->signature);
        punish->setHeight(2).setSuspectPublicKey(key->getPublicKey());
        punish->seal(key.get());
        block = std::make_shared<core::Block>(core::Blockheader(2, 1, key->getPublicKey()));
        block->header->setExtraData("seed");
        block->setTransactions({transaction});
        block->setVotes({vote});
        block->setPunishes({punish});
        block->seal(key.get());
    }
};

std::vector<std::pair<std::string, std::string>> packets(const Sample& s) {
    const std::string from =
        p2p::NodeInfo::calculateEnodeID(s.key->getPublicKey(), "127.0.0.1", 30303, 30303);
    std::vector<std::pair<std::string, std::string>> out;
    // Sets the sender URL on each packet before serializing it, so every packet's `from` is set
    // when its bytes are taken.
    auto add = [&](const std::string& name, p2p::Message& packet) {
        packet.from = from;
        out.emplace_back(name, text(packet.serialized()));
    };
    p2p::PingMsg ping;
    ping.token = std::string(16, 't');
    add("ping", ping);
    p2p::PongMsg pong;
    // The Pong repeats the Ping's token, so the two form a matching pair.
    pong.token = ping.token;
    add("pong", pong);
    p2p::FindnodeMsg findnode;
    add("findnode", findnode);
    p2p::NeighborsMsg neighbors;
    // Lists the sender itself and a second URL with the same key but ports 30304 and 30310.
    neighbors.neighbors = {
        from, p2p::NodeInfo::calculateEnodeID(s.key->getPublicKey(), "127.0.0.1", 30304, 30310)};
    add("neighbors", neighbors);
    p2p::NewTransactionMsg transaction;
    transaction.ttl = 3;
    transaction.transaction = s.transaction;
    add("new-transaction", transaction);
    p2p::NewVoteMsg vote;
    vote.ttl = 3;
    vote.vote = s.vote;
    add("new-vote", vote);
    p2p::NewBlockMsg block;
    block.ttl = 3;
    block.block = s.block;
    add("new-block", block);
    p2p::NewPunishMsg punish;
    punish.ttl = 3;
    punish.punish = s.punish;
    add("new-punish", punish);
    p2p::RequestSyncMsg request;
    request.ttl = 1;
    request.header = s.block->header;
    add("request-sync", request);
    p2p::ResponseSyncMsg response;
    response.ledgerIndex = 7;
    add("response-sync", response);
    p2p::SyncBlockMsg syncBlock;
    syncBlock.block = s.block;
    add("sync-block", syncBlock);
    p2p::BlockInvMsg inventory;
    inventory.header = s.block->header;
    add("block-inv", inventory);
    p2p::GetBlockMsg getBlock;
    getBlock.header = s.block->header;
    add("get-block", getBlock);
    return out;
}

// Frames a packet as a live stream would: the codec's 4-byte header announcing the packet length
// plus 2, then the packet and "\r\n". For a 100-byte packet the header announces 102 and the frame
// is 4 + 100 + 2 = 106 bytes.
std::string frame(const std::string& packet) {
    p2p::TqTcpCodec codec;
    const uint8_t* header = codec.encode(nullptr, packet.size() + 2);
    return std::string(reinterpret_cast<const char*>(header), 4) + packet + "\r\n";
}

// Writes each packet as its own one-frame stream, then all frames back to back under several piece
// sizes.
void codecSeeds(const std::vector<std::pair<std::string, std::string>>& all) {
    std::string stream;
    for (const auto& [name, packet] : all) {
        stream += frame(packet);
        // A lead byte of 0 makes the harness feed the whole rest at once.
        write("codec", name, std::string(1, '\0') + frame(packet));
    }
    // The lead byte is the piece size: 0 (all at once), 1, 7 and 200 bytes per `decode` call.
    for (const int piece : {0, 1, 7, 200}) {
        write("codec", "stream-" + std::to_string(piece),
              std::string(1, static_cast<char>(piece)) + stream);
    }
    // A frame cut short, then the stream going wrong after a whole one.
    write("codec", "short", std::string(1, '\0') + frame(all[0].second).substr(0, 9));
    write("codec", "bad-magic", std::string(1, '\0') + frame(all[0].second) + "garbage");
}

// Lead byte: the low 3 bits pick the record (0 block … 4 punishment) and bit 3 (value 8) asks for
// the JSON form, so 0x09 is 8 + 1, the header's JSON.
void chainSeeds(const Sample& s) {
    const std::string block = s.block->toProto(true)->SerializeAsString();
    const std::string header = s.block->header->toProto(true)->SerializeAsString();
    write("chain", "block", std::string(1, '\0') + block);
    write("chain", "header", std::string(1, '\1') + header);
    write("chain", "transaction", std::string(1, '\2') + s.transaction->toProtoString(true));
    write("chain", "vote", std::string(1, '\3') + s.vote->toProtoString(true));
    write("chain", "punish", std::string(1, '\4') + s.punish->toProtoString(true));
    write("chain", "header-json",
          std::string(1, '\x09') + core::compactJson(s.block->header->toJson()));
    // The block seed in JSON form is a header's JSON, because the harness reads JSON kind 0 as a
    // block built from a header.
    write("chain", "block-json",
          std::string(1, '\x08') + core::compactJson(s.block->header->toJson()));
    write("chain", "transaction-json",
          std::string(1, '\x0a') + core::compactJson(s.transaction->toJson()));
    write("chain", "vote-json", std::string(1, '\x0b') + core::compactJson(s.vote->toJson()));
    write("chain", "punish-json", std::string(1, '\x0c') + core::compactJson(s.punish->toJson()));
}

// URLs with equal ports, with differing ports, and with no ports at all.
void enodeSeeds(const Sample& s) {
    const auto& id = s.key->getPublicKey();
    write("enode", "plain", p2p::NodeInfo::calculateEnodeID(id, "127.0.0.1", 30303, 30303));
    write("enode", "discport", p2p::NodeInfo::calculateEnodeID(id, "10.1.2.3", 30304, 30399));
    write("enode", "no-port", "enode://" + id.toString(false) + "@192.168.0.1");
}

// One datagram record of the discovery harness: source port and length,
// both big-endian, then the datagram.
std::string datagram(uint16_t port, const std::string& packet) {
    // Big-endian, high byte first: port 30303 becomes 0x76, 0x5F. The packet size must fit in 16
    // bits.
    const char head[4] = {static_cast<char>(port >> 8), static_cast<char>(port & 0xff),
                          static_cast<char>(packet.size() >> 8),
                          static_cast<char>(packet.size() & 0xff)};
    return std::string(head, 4) + packet;
}

// Each discovery packet is sent from port 30303, the port its own URL names.
void discoverySeeds(const std::vector<std::pair<std::string, std::string>>& all) {
    // The discovery packets of `all` come from port 30303.
    for (const auto& [name, packet] : all) {
        if (name == "ping" || name == "pong" || name == "findnode" || name == "neighbors")
            write("discovery", name, datagram(30303, packet));
        // The same Ping arriving from a port its URL does not name.
        if (name == "ping") write("discovery", "ping-wrong-port", datagram(30304, packet));
    }
    // A short exchange among other nodes: two Pings fill the table, a
    // Findnode draws them back, a Neighbors packet names them and a new node,
    // whose Pong follows.
    std::vector<std::string> urls;
    for (uint16_t port : {40001, 40002, 40003, 40004}) {
        urls.push_back(
            p2p::NodeInfo::calculateEnodeID(freshKey()->getPublicKey(), "127.0.0.1", port, port));
    }
    auto packet = [](p2p::Message& m, const std::string& from) {
        m.from = from;
        return text(m.serialized());
    };
    p2p::PingMsg ping;
    ping.token = std::string(16, 't');
    p2p::PongMsg pong;
    pong.token = ping.token;
    p2p::FindnodeMsg findnode;
    p2p::NeighborsMsg neighbors;
    neighbors.neighbors = {urls[0], urls[1], urls[3]};
    // Each datagram comes from the port its sender's URL names; the Findnode and the Neighbors
    // both come from node 2.
    write("discovery", "exchange",
          datagram(40001, packet(ping, urls[0])) + datagram(40002, packet(ping, urls[1])) +
              datagram(40003, packet(findnode, urls[2])) +
              datagram(40003, packet(neighbors, urls[2])) + datagram(40004, packet(pong, urls[3])));
}

// Raw JSON-RPC request bodies, written without a lead byte; the lookups by hash name the sample
// block's header hash. "not-json" stops mid-object.
void rpcSeeds(const Sample& s) {
    const std::string hash = s.block->header->getHash().toString(true);
    const std::vector<std::pair<std::string, std::string>> requests = {
        {"version", R"({"jsonrpc":"2.0","method":"oru_version","params":[],"id":1})"},
        {"syncing", R"({"jsonrpc":"2.0","method":"oru_syncing","params":[],"id":2})"},
        {"send",
         R"({"jsonrpc":"2.0","method":"oru_sendTransaction","params":{"data":"hello"},"id":3})"},
        {"send-array",
         R"({"jsonrpc":"2.0","method":"oru_sendTransaction","params":[{"data":"hi"}],"id":3})"},
        {"by-height", R"({"jsonrpc":"2.0","method":"oru_getBlocksByHeight","params":[1],"id":4})"},
        {"by-index", R"({"jsonrpc":"2.0","method":"oru_getBlocksByIndex","params":[2],"id":5})"},
        {"by-hash",
         R"({"jsonrpc":"2.0","method":"oru_getBlockByHash","params":[")" + hash + R"("],"id":6})"},
        {"tx-count",
         R"({"jsonrpc":"2.0","method":"oru_getBlockTransactionCountByHash","params":[")" + hash +
             R"("],"id":7})"},
        {"vote-count", R"({"jsonrpc":"2.0","method":"oru_getBlockVoteCountByHash","params":[")" +
                           hash + R"("],"id":8})"},
        {"punish-count",
         R"({"jsonrpc":"2.0","method":"oru_getBlockPunishCountByHash","params":[")" + hash +
             R"("],"id":9})"},
        {"tx-at",
         R"({"jsonrpc":"2.0","method":"oru_getTransactionByBlockHashAndIndex","params":[")" + hash +
             R"(",0],"id":10})"},
        {"vote-at", R"({"jsonrpc":"2.0","method":"oru_getVoteByBlockHashAndIndex","params":[")" +
                        hash + R"(",0],"id":11})"},
        {"punish-at",
         R"({"jsonrpc":"2.0","method":"oru_getPunishByBlockHashAndIndex","params":[")" + hash +
             R"(",0],"id":12})"},
        {"net", R"({"jsonrpc":"2.0","method":"net_listening","params":[],"id":13})"},
        {"net-port", R"({"jsonrpc":"2.0","method":"net_rpcPort","params":[],"id":14})"},
        {"unknown", R"({"jsonrpc":"2.0","method":"eth_call","params":[],"id":15})"},
        {"not-json", "{\"jsonrpc\":"},
    };
    // Each named body becomes one seed file in the rpc directory.
    for (const auto& [name, body] : requests) write("rpc", name, body);
}

// The forms of the sm2_verify harness (see its head): a good signature as
// given, then chosen keys and sums, some at the edges of the field, and keys
// seen once.
void sm2VerifySeeds(const Sample& s) {
    const crypto::test::Sm2Reference ref;
    const utils::bytes<32> digest = s.key->hash(std::string("seed"));
    const utils::bytes<64> signature = s.key->sign(digest);
    const auto& key = s.key->getPublicKey();
    // 64 bytes of public key, 32 of digest and 64 of signature: 160 bytes after the lead byte.
    const std::string given = std::string(reinterpret_cast<const char*>(key.data()), 64) +
                              std::string(reinterpret_cast<const char*>(digest.data()), 32) +
                              std::string(reinterpret_cast<const char*>(signature.data()), 64);
    // The harness builds a key's table when the key comes the second time,
    // so each seed that asks for the table is there twice.
    const auto writeWithTable = [](const std::string& name, const std::string& bytes) {
        write("sm2_verify", name, bytes);
        write("sm2_verify", name + "-again", bytes);
    };
    // Lead bytes differ only in their high bit (0x00 vs 0x80, 0x01 vs 0x81, 0x02 vs 0x82); the
    // seeds with the high bit set are the ones written twice for the table.
    write("sm2_verify", "given", std::string(1, '\x00') + given);
    writeWithTable("given-table", std::string(1, '\x80') + given);
    // x, the parity of y, two factors and a bend.
    const auto chosen = [&](const EC_POINT* point, uint8_t bend) {
        const auto x = crypto::test::Sm2Reference::bytesOf(ref.x(point).get());
        const char parity = static_cast<char>(BN_is_odd(ref.y(point).get()));
        const utils::bytes<32> first = s.key->hash(std::string("first"));
        const utils::bytes<32> second = s.key->hash(std::string("second"));
        return std::string(reinterpret_cast<const char*>(x.data()), 32) + parity +
               std::string(reinterpret_cast<const char*>(first.data()), 32) +
               std::string(reinterpret_cast<const char*>(second.data()), 32) +
               static_cast<char>(bend);
    };
    // Rebuilds the sample public key as a curve point from its two 32-byte halves.
    const crypto::Owned<EC_POINT> point =
        ref.point(crypto::test::Sm2Reference::numberOf(key.data()).get(),
                  crypto::test::Sm2Reference::numberOf(key.data() + 32).get());
    write("sm2_verify", "chosen-key", std::string(1, '\x01') + chosen(point.get(), 0));
    writeWithTable("chosen-key-table", std::string(1, '\x81') + chosen(point.get(), 0));
    // The same point as chosen-key, but lead byte 0x02 selects the sum form rather than the key
    // form.
    write("sm2_verify", "chosen-sum", std::string(1, '\x02') + chosen(point.get(), 0));
    // Gives a - 1 as a new number.
    const auto below = [](const BIGNUM* a) { return crypto::test::Sm2Reference::plus(a, -1); };
    const auto nearP = ref.pointsFrom(below(ref.p()).get(), -1, 1, false);
    const auto yNearP = ref.pointsFrom(below(ref.p()).get(), -1, 1, true);
    const auto fromN = ref.pointsFrom(ref.n(), 1, 1, false);
    const auto nearZero = ref.pointsFrom(BN_value_one(), 1, 1, false);
    // If any of the four searches finds no point, the program aborts; the seeds already written
    // stay on disk.
    if (nearP.empty() || yNearP.empty() || fromN.empty() || nearZero.empty()) std::abort();
    write("sm2_verify", "chosen-key-x-near-p", std::string(1, '\x01') + chosen(nearP[0].get(), 0));
    writeWithTable("chosen-key-y-near-p", std::string(1, '\x81') + chosen(yNearP[0].get(), 0));
    write("sm2_verify", "chosen-sum-x-from-n", std::string(1, '\x02') + chosen(fromN[0].get(), 0));
    // The only chosen seed with a bend of 1.
    write("sm2_verify", "chosen-sum-x-near-zero-e-plus-n",
          std::string(1, '\x02') + chosen(nearZero[0].get(), 1));
    writeWithTable("chosen-sum-x-near-p-table", std::string(1, '\x82') + chosen(nearP[0].get(), 0));
    // A key with a small x, which x + p would also name.
    write("sm2_verify", "chosen-key-x-near-zero",
          std::string(1, '\x01') + chosen(nearZero[0].get(), 0));
    // A key seen once: the private key, the digest and a bend (0: none;
    // 11: x plus p; 19: an all-zero key).
    const auto& privateKey = s.key->getPrivateKey();
    // Lead byte 0x03, the 32-byte private key and the 32-byte digest; a bend byte is appended per
    // seed.
    const std::string once = std::string(1, '\x03') +
                             std::string(reinterpret_cast<const char*>(privateKey.data()), 32) +
                             std::string(reinterpret_cast<const char*>(digest.data()), 32);
    write("sm2_verify", "seen-once", once + '\x00');
    // Bend 0x0b is 11, the x-plus-p case.
    write("sm2_verify", "seen-once-x-plus-p", once + '\x0b');
    // Bend 0x13 is 19, the all-zero-key case.
    write("sm2_verify", "seen-once-zero-key", once + '\x13');
}

}  // namespace

// Exits with 2 if not given exactly one directory; otherwise builds one sample and writes every
// family from it.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    const Sample sample;
    const auto all = packets(sample);
    // Bare serialized packets, without framing or a lead byte, go to the "packets" directory.
    for (const auto& [name, packet] : all) write("packets", name, packet);
    codecSeeds(all);
    discoverySeeds(all);
    chainSeeds(sample);
    enodeSeeds(sample);
    rpcSeeds(sample);
    sm2VerifySeeds(sample);
    return 0;
}
