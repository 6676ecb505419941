/*
 * Builds and checks the signatures that prove node ids in the handshake. handshakeDigest hashes,
 * with the node key's hash, a domain string, the signer's role, the challenge, both ids, and the
 * length-prefixed URL and endpoint. proveHandshake signs that digest, and handshakeProofHolds
 * verifies a proof against the id of the role that signed it. freshChallenge fills a challenge
 * from OpenSSL's RAND_bytes.
 */
#include "p2p/handshake_proof.h"

#include <openssl/rand.h>

#include <algorithm>

#include "crypto/key_face.h"

namespace dev::p2p {

namespace {

constexpr char c_domain[] = "node handshake proof v1";

void appendText(std::string& out, const std::string& text) {
    // Length first, so that no two transcripts share one encoding.
    const auto n = static_cast<uint16_t>(std::min<size_t>(text.size(), 0xffff));
    // Text longer than 65535 bytes is cut to 65535, and the prefix gives that length.
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
    out.append(text, 0, n);
}

template <size_t N>
void appendBytes(std::string& out, const utils::bytes<N>& bytes) {
    out.append(reinterpret_cast<const char*>(bytes.data()), N);
}

}  // namespace

utils::bytes<32> handshakeDigest(const crypto::KeyFace& key, HandshakeRole signer,
                                 const Challenge& challenge,
                                 const HandshakeTranscript& transcript) {
    // sizeof counts the terminating NUL, so it is hashed too.
    std::string message(c_domain, sizeof c_domain);  // with its NUL
    // The role byte gives each role a different digest for the same challenge and transcript.
    message.push_back(static_cast<char>(signer));
    appendBytes(message, challenge);
    appendBytes(message, transcript.initiator);
    appendBytes(message, transcript.responder);
    appendText(message, transcript.initiatorUrl);
    appendText(message, transcript.responderEndpoint);
    return key.hash(message);
}

utils::bytes<64> proveHandshake(const crypto::KeyFace& key, HandshakeRole signer,
                                const Challenge& challenge, const HandshakeTranscript& transcript) {
    return key.sign(handshakeDigest(key, signer, challenge, transcript));
}

bool handshakeProofHolds(const crypto::KeyFace& key, HandshakeRole signer,
                         const Challenge& challenge, const HandshakeTranscript& transcript,
                         const utils::bytes<64>& proof) {
    // The signer's role decides which transcript id the proof must verify against.
    const utils::bytes<64>& claimed =
        signer == HandshakeRole::Initiator ? transcript.initiator : transcript.responder;
    return key.verifyExternal(proof, handshakeDigest(key, signer, challenge, transcript), claimed);
}

std::optional<Challenge> freshChallenge() {
    Challenge challenge;
    // RAND_bytes returns 1 only on success; anything else gives no challenge, which callers treat
    // as a protocol failure.
    if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) return std::nullopt;
    return challenge;
}

}  // namespace dev::p2p
