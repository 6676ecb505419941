/*
 * Verifies SM2 signatures under one public key: create checks the point and absorbs Z into an SM3
 * context, and verify hashes e and runs either the node's own curve check or the library's, chosen
 * process-wide by g_arithmetic. Each valid signature goes through countVerified, which calls
 * buildTable once tableAfterUses signatures have verified. The library's point and both tables are
 * each built at most once under std::call_once and published for acquire loads, so verify can keep
 * running on other threads meanwhile.
 */
#include "crypto/sm2_verifier.h"

#include <atomic>
#include <mutex>

#include "crypto/curve/sm2_base_table.h"
#include "crypto/curve/sm2_check.h"
#include "crypto/openssl_handles.h"
#include "crypto/sm2_identity.h"
#include "crypto/sm2_library_verify.h"

namespace dev::crypto {

namespace {

// Read on every verify, so a switch affects all verifiers at once; each arithmetic has its own
// table of P, and hasTable answers for the current one.
std::atomic<Sm2Arithmetic> g_arithmetic{Sm2Arithmetic::Dedicated};

}  // namespace

struct Sm2Verifier::State {
    utils::bytes<64> publicKey;  // x then y, for the library's point of P
    sm2::AffinePoint affine;     // P for the dedicated arithmetic
    Owned<EVP_MD_CTX> prefixed;  // SM3 with Z absorbed
    unsigned tableAfterUses = c_tableAfterUses;
    // Racing threads may push it a few past tableAfterUses; after that it is no longer
    // incremented.
    std::atomic<unsigned> uses{0};  // signatures verified, up to tableAfterUses
    // P's table, once built, for each arithmetic.
    std::once_flag tableOnce;
    std::unique_ptr<const sm2::FixedBaseTable> tableOwner;
    std::atomic<const sm2::FixedBaseTable*> table{nullptr};
    // P on sm2Group() for the library's arithmetic, made on its first use
    // there, then its table.
    std::once_flag libraryPointOnce;
    Owned<EC_POINT> libraryPoint;
    std::once_flag libraryTableOnce;
    Owned<EC_GROUP> libraryTableOwner;
    std::atomic<const EC_GROUP*> libraryTable{nullptr};
};

Sm2Verifier::Sm2Verifier(std::unique_ptr<State> state) : m_state(std::move(state)) {}
Sm2Verifier::~Sm2Verifier() = default;

std::unique_ptr<Sm2Verifier> Sm2Verifier::create(const utils::bytes<64>& publicKey,
                                                 const uint8_t* id, std::size_t idLength,
                                                 unsigned tableAfterUses) {
    if (id == nullptr) return nullptr;
    auto state = std::make_unique<State>();
    // Both coordinates below p and the point on the curve; 64 bytes cannot
    // name the point at infinity (all zeros is (0, 0), off the curve).
    if (!sm2::pointFromBytes(publicKey.data(), state->affine)) return nullptr;
    state->publicKey = publicKey;
    state->prefixed = sm3WithIdentity(publicKey, id, idLength);
    if (!state->prefixed) return nullptr;
    state->tableAfterUses = tableAfterUses;
    std::unique_ptr<Sm2Verifier> verifier(new Sm2Verifier(std::move(state)));
    // Built for the arithmetic in use now. After a switch the count is already past the threshold,
    // so the next valid signature builds the other arithmetic's table.
    if (tableAfterUses == 0) verifier->buildTable();
    return verifier;
}

const EC_POINT* Sm2Verifier::libraryPoint() const {
    State& state = *m_state;
    // On failure libraryPoint stays null and, the once_flag being spent, is never retried; verify
    // under the library's arithmetic then always returns false.
    std::call_once(state.libraryPointOnce, [&state] {
        const EC_GROUP* group = sm2Group();
        if (group == nullptr) return;
        Owned<EC_POINT> point(EC_POINT_new(group));
        const auto octets = uncompressedPoint(state.publicKey);
        if (point &&
            EC_POINT_oct2point(group, point.get(), octets.data(), octets.size(), nullptr) == 1) {
            state.libraryPoint = std::move(point);
        }
    });
    return state.libraryPoint.get();
}

void Sm2Verifier::useArithmetic(Sm2Arithmetic arithmetic) {
    g_arithmetic.store(arithmetic, std::memory_order_relaxed);
}

Sm2Arithmetic Sm2Verifier::arithmetic() {
    return g_arithmetic.load(std::memory_order_relaxed);
}

bool Sm2Verifier::hasTable() const {
    return arithmetic() == Sm2Arithmetic::Library
               ? m_state->libraryTable.load(std::memory_order_acquire) != nullptr
               : m_state->table.load(std::memory_order_acquire) != nullptr;
}

void Sm2Verifier::buildTable() const {
    State& state = *m_state;
    if (arithmetic() == Sm2Arithmetic::Library) {
        const EC_POINT* point = libraryPoint();
        if (point == nullptr) return;
        // Threads crossing the threshold together build one table while the others wait; the
        // release store pairs with the acquire loads in hasTable and verify.
        std::call_once(state.libraryTableOnce, [&state, point] {
            state.libraryTableOwner = libraryPointTable(point);
            // Stays on the path without a table when the library fails.
            state.libraryTable.store(state.libraryTableOwner.get(), std::memory_order_release);
        });
        return;
    }
    std::call_once(state.tableOnce, [&state] {
        state.tableOwner =
            std::make_unique<sm2::FixedBaseTable>(state.affine, sm2::c_keyTableWidth);
        state.table.store(state.tableOwner.get(), std::memory_order_release);
    });
}

void Sm2Verifier::countVerified() const {
    State& state = *m_state;
    if (hasTable()) return;
    // The plain load skips the increment once the count is reached. With the default 8, the eighth
    // valid signature gets 7 back, 7 + 1 is not below 8, and it builds the table; the first seven
    // return here.
    if (state.uses.load(std::memory_order_relaxed) < state.tableAfterUses &&
        state.uses.fetch_add(1, std::memory_order_relaxed) + 1 < state.tableAfterUses) {
        return;
    }
    buildTable();
}

bool Sm2Verifier::verify(const utils::bytes<64>& signature, const utils::bytes<32>& digest) const {
    const State& state = *m_state;
    utils::bytes<32> e;
    // Both arithmetics take the same 32-byte e; a failed hash counts as an invalid signature.
    if (!identityDigest(state.prefixed.get(), digest, e)) return false;
    bool valid = false;
    if (arithmetic() == Sm2Arithmetic::Library) {
        const EC_POINT* point = libraryPoint();
        valid =
            point != nullptr &&
            libraryVerify(point, state.libraryTable.load(std::memory_order_acquire), signature, e);
    } else {
        valid = sm2::checkSignature(state.affine, state.table.load(std::memory_order_acquire),
                                    signature.data(), e.data());
    }
    if (valid) countVerified();
    return valid;
}

}  // namespace dev::crypto
