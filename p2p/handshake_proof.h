#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "utils/bytes.h"

namespace dev::crypto {
class KeyFace;
}

namespace dev::p2p {

// What the two sides of a handshake sign to prove their node ids: each
// signs, with its node key, the challenge the other side sent, together with
// both ids, the initiator's enode URL as its AUTH carried it and the
// responder's TCP endpoint as the initiator dialled it ("address:port"). The
// signer's role is part of the digest, so that an answer given as responder
// never serves as one given as initiator, and the endpoint ties a proof to
// one connection: a node that relays another's challenge gets a proof for
// an endpoint that is not its own. A node id is a public key: the proof
// verifies against the id it claims, or the claim is false.
using Challenge = utils::bytes<32>;

enum class HandshakeRole : uint8_t { Responder = 1, Initiator = 2 };

struct HandshakeTranscript {
    utils::bytes<64> initiator;
    utils::bytes<64> responder;
    std::string initiatorUrl;
    std::string responderEndpoint;
};

// The SM3 digest that `signer` signs over `challenge` (hashed with `key`).
utils::bytes<32> handshakeDigest(const crypto::KeyFace& key, HandshakeRole signer,
                                 const Challenge& challenge, const HandshakeTranscript& transcript);

// The node's answer to a challenge: its signature over the digest.
utils::bytes<64> proveHandshake(const crypto::KeyFace& key, HandshakeRole signer,
                                const Challenge& challenge, const HandshakeTranscript& transcript);

// Whether `proof` is the answer of the node whose id is the signer's id in
// the transcript (the initiator's or the responder's, by role).
bool handshakeProofHolds(const crypto::KeyFace& key, HandshakeRole signer,
                         const Challenge& challenge, const HandshakeTranscript& transcript,
                         const utils::bytes<64>& proof);

// 32 bytes from the system's secure random source, a challenge nobody can
// foresee; nothing when the source fails.
std::optional<Challenge> freshChallenge();

}  // namespace dev::p2p
