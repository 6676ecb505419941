/*
 * Builds blocks from stored records, writes them back, and seals and checks them. Reading goes
 * through fromProto, which rebuilds the header and the three item lists. toProto writes the
 * reverse, and calculateHash hashes that record without the header's own hash and signature.
 * Sealing sets the header hash and then signs that hash. verifySeal rechecks both, then hands
 * every item seal to the shared VerifyPool. toJson and info only read the block.
 */
#include "chain/block.h"

#include <boost/throw_exception.hpp>

#include "chain/json_form.h"
#include "chain/verify_pool.h"
#include "crypto/key_face.h"
#include "db/db_exceptions.h"

namespace dev::core {

// Copies the given header into a fresh shared pointer, so the header setters on this block never
// reach the caller's object.
Block::Block(Blockheader const& header) : header(std::make_shared<Blockheader>(header)) {}

Block::Block(BlockProto const& record) {
    fromProto(record);
}

Block::Block(std::string const& record) {
    BlockProto parsed;
    // Every block record written here carries a header, so bytes without one
    // are no block either.
    if (!parsed.ParseFromString(record) || !parsed.has_header()) {
        BOOST_THROW_EXCEPTION(db::DatabaseError()
                              << db::tag_dbStatusCode(db::DatabaseStatus::Corruption)
                              << core::tag_comment("stored bytes do not hold a block record"));
    }
    fromProto(parsed);
}

void Block::fromProto(BlockProto const& record) {
    header = std::make_shared<Blockheader>(record.header());
    // The lists are cleared first, so calling fromProto on a filled block replaces its items
    // rather than appending to them.
    transactions.clear();
    votes.clear();
    punishes.clear();
    transactions.reserve(record.transactions_size());
    for (TransactionProto const& item : record.transactions()) {
        transactions.push_back(std::make_shared<Transaction>(item));
    }
    votes.reserve(record.votes_size());
    for (VoteProto const& item : record.votes()) votes.push_back(std::make_shared<Vote>(item));
    punishes.reserve(record.punishes_size());
    for (PunishProto const& item : record.punishes()) {
        punishes.push_back(std::make_shared<Punish>(item));
    }
}

std::unique_ptr<BlockProto> Block::toProto(bool const& full) const {
    auto record = std::make_unique<BlockProto>();
    // Only the header follows `full`; the items keep their own hash and signature, so the block
    // hash built from this record also covers each item's signature.
    header->fillProto(*record->mutable_header(), full);
    record->mutable_transactions()->Reserve(static_cast<int>(transactions.size()));
    for (auto const& item : transactions) item->fillProto(*record->add_transactions(), true);
    record->mutable_votes()->Reserve(static_cast<int>(votes.size()));
    for (auto const& item : votes) item->fillProto(*record->add_votes(), true);
    record->mutable_punishes()->Reserve(static_cast<int>(punishes.size()));
    for (auto const& item : punishes) item->fillProto(*record->add_punishes(), true);
    return record;
}

utils::bytes<32> Block::calculateHash(crypto::KeyFace* key) const {
    // The header's hash and signature are left out, so the hash does not depend on itself and is
    // the same before and after seal.
    return key->hash(toProto(false)->SerializeAsString());
}

utils::bytes<64> Block::calculateSignature(crypto::KeyFace* key) const {
    // Signs whatever hash the header holds at the time, so it must run after the hash is set.
    return key->sign(header->getHash());
}

bool Block::seal(crypto::KeyFace* key) const {
    // Hash before signature: calculateSignature reads the hash stored on this line.
    header->setHash(calculateHash(key));
    header->setSignature(calculateSignature(key));
    return header->getSignature() != utils::bytes<64>();
}

bool Block::verifyHash(crypto::KeyFace* key) const {
    return calculateHash(key) == header->getHash();
}

bool Block::verifySignature(crypto::KeyFace* key) const {
    // The signer checked is the proposer named in the header, not the holder of `key`, so any node
    // key can check any block.
    return key->verifyExternal(header->getSignature(), header->getHash(),
                               header->getProposerPubKey());
}

bool Block::verifySeal(crypto::KeyFace* key) const {
    // A predicate that never holds, so every transaction signature is verified.
    return verifySeal(key, [](const Transaction&) { return false; });
}

bool Block::verifySeal(crypto::KeyFace* key,
                       std::function<bool(const Transaction&)> const& signatureChecked) const {
    // Short-circuit order: the two block-level checks run before any per-item work is sent to the
    // pool.
    return verifyHash(key) && verifySignature(key) && verifyItemSeals(key, signatureChecked);
}

bool Block::verifyItemSeals(crypto::KeyFace* key,
                            std::function<bool(const Transaction&)> const& signatureChecked) const {
    // The votes, the punishments, then the transactions. Only the answer
    // matters, so the order in which the pool runs them does not.
    std::size_t const firstPunish = votes.size();
    // Items are numbered votes first, then punishments, then transactions. With 2 votes, 1
    // punishment and 3 transactions, firstPunish is 2, firstTransaction is 3 and count is 6, so
    // index 4 is transactions[1].
    std::size_t const firstTransaction = firstPunish + punishes.size();
    std::size_t const count = firstTransaction + transactions.size();
    return VerifyPool::instance().allOf(count, [&](std::size_t i) {
        if (i < firstPunish) return votes[i]->verifySeal(key);
        if (i < firstTransaction) return punishes[i - firstPunish]->verifySeal(key);
        const Transaction& transaction = *transactions[i - firstTransaction];
        // The hash is rebuilt before signatureChecked is asked, so a transaction whose content no
        // longer matches its stored hash fails even when the caller vouches for its signature.
        return transaction.verifyHash(key) &&
               (signatureChecked(transaction) || transaction.verifySignature(key));
    });
}

bool Block::verifyVotesSeal(crypto::KeyFace* key) const {
    // Checked in order on the calling thread, stopping at the first failure, unlike the pooled
    // check in verifyItemSeals.
    for (auto const& item : votes) {
        if (!item->verifySeal(key)) return false;
    }
    return true;
}

bool Block::verifyPunishesSeal(crypto::KeyFace* key) const {
    for (auto const& item : punishes) {
        if (!item->verifySeal(key)) return false;
    }
    return true;
}

bool Block::verifyTransactionsSeal(crypto::KeyFace* key) const {
    for (auto const& item : transactions) {
        if (!item->verifySeal(key)) return false;
    }
    return true;
}

namespace {

// An array of the items' JSON forms; null for an empty list.
template <typename List>
Json::Value itemsJson(List const& items) {
    // Default-constructed as null; the first append turns it into an array, which is why an empty
    // list stays null.
    Json::Value list;
    for (auto const& item : items) list.append(item->toJson());
    return list;
}

}  // namespace

Json::Value Block::toJson() const {
    Json::Value json(Json::objectValue);
    json["header"] = header->toJson();
    json["votes"] = itemsJson(votes);
    json["transactions"] = itemsJson(transactions);
    json["punishes"] = itemsJson(punishes);
    return json;
}

std::string Block::info() const {
    // Only the first 8 characters of the hash text are shown, between terminal colour codes.
    return " height: " + std::to_string(header->getHeight()) +
           ", index: " + std::to_string(header->getIndex()) +
           ", votes count: " + std::to_string(votes.size()) +
           ", transaction count: " + std::to_string(transactions.size()) +
           ", punish count: " + std::to_string(punishes.size()) + ", hash: \x1b[36m#" +
           header->getHash().toString(false).substr(0, 8) + "\xe2\x80\xa6\x1b[0m";
}

}  // namespace dev::core
