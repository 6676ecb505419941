#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "chain/blockheader.h"
#include "chain/punish.h"
#include "chain/transaction.h"
#include "chain/vote.h"
#include "class.pb.h"
#include "utils/bytes.h"

namespace dev::crypto {
class KeyFace;
}

namespace dev::core {

// A header with three ordered lists of sealed items. The list order is the
// order of the records inside the block's hashing form.
//
// A block is built, filled and sealed by one thread, then shared through a
// shared pointer and only read; no locks. Since the header is held through
// its own shared pointer, the setters of header fields are const. A copy of a
// Block shares the header and the items; build a new Block from a header to
// get one of its own.
class Block {
public:
    // A new shared copy of the header, empty lists.
    explicit Block(Blockheader const& header);
    explicit Block(BlockProto const& record);
    // Parses a stored BlockProto. Bytes that do not parse, or a record
    // without a header, throw dev::db::DatabaseError tagged with the
    // corruption status: such bytes are no block.
    explicit Block(std::string const& record);

    // Header from the record's header (an empty header when absent), then
    // the transactions, votes and punishments in record order.
    void fromProto(BlockProto const& record);

    uint64_t getHeight() const { return header->getHeight(); }
    void setHeight(uint64_t value) const { header->setHeight(value); }
    uint64_t getIndex() const { return header->getIndex(); }
    void setIndex(uint64_t value) const { header->setIndex(value); }
    utils::bytes<64> const& getProposerPubKey() const { return header->getProposerPubKey(); }
    void setProposerPubKey(utils::bytes<64> const& value) const {
        header->setProposerPubKey(value);
    }
    utils::bytes<64> const& getSignature() const { return header->getSignature(); }
    void setSignature(utils::bytes<64> const& value) const { header->setSignature(value); }
    std::shared_ptr<Blockheader> const& getHeader() const { return header; }

    Votes const& getVotes() const { return votes; }
    void setVotes(Votes const& list) { votes = list; }
    Transactions const& getTransactions() const { return transactions; }
    void setTransactions(Transactions const& list) { transactions = list; }
    Punishes const& getPunishes() const { return punishes; }
    void setPunishes(Punishes const& list) { punishes = list; }

    // A new record: the header in the given form, every item in its full
    // form (with its own hash and signature) whatever `full` says.
    std::unique_ptr<BlockProto> toProto(bool const& full) const;
    // SM3 of the hashing form: header without hash and signature, items
    // complete, in list order.
    utils::bytes<32> calculateHash(crypto::KeyFace* key) const;
    // The key's signature of the header's hash.
    utils::bytes<64> calculateSignature(crypto::KeyFace* key) const;
    // Sets the header's hash and signature. The proposer key and the time
    // stamp are the creator's to set before; items must be sealed first.
    // False when the key could not sign (the signature came back as zeros):
    // the block must not be used.
    bool seal(crypto::KeyFace* key) const;

    bool verifyHash(crypto::KeyFace* key) const;
    // The header's signature verifies over its hash against proposerPubKey.
    bool verifySignature(crypto::KeyFace* key) const;
    // The block hash, the header signature, then every vote, punishment and
    // transaction seal. True only when all pass. The items are checked in
    // parallel on the process's verification pool (see VerifyPool); the
    // result is the same as checking them in order. Punishment evidence is
    // not looked at.
    bool verifySeal(crypto::KeyFace* key) const;
    // The same check, except that the signature of a transaction for which
    // signatureChecked(transaction) holds is taken as good; its hash is
    // still rebuilt and compared first. The node passes "its pool holds this
    // very transaction", whose seal was checked when it came in.
    bool verifySeal(crypto::KeyFace* key,
                    std::function<bool(const Transaction&)> const& signatureChecked) const;
    // Every vote, punishment and transaction seal, as verifySeal checks
    // them, without the block's own hash and signature: for a caller that
    // checked those first, before anything that costs one check per item.
    bool verifyItemSeals(crypto::KeyFace* key,
                         std::function<bool(const Transaction&)> const& signatureChecked) const;
    // Every item's own seal of one list; true for an empty list.
    bool verifyVotesSeal(crypto::KeyFace* key) const;
    bool verifyPunishesSeal(crypto::KeyFace* key) const;
    bool verifyTransactionsSeal(crypto::KeyFace* key) const;

    // Members "header", "punishes", "transactions", "votes"; an empty list is
    // null.
    Json::Value toJson() const;
    // One-line summary for log lines, beginning with a space:
    // " height: 3, index: 2, votes count: 0, ..., hash: #1a2b3c4d…" (coloured).
    std::string info() const;

    std::shared_ptr<Blockheader> header;
    Votes votes;
    Transactions transactions;
    Punishes punishes;
};

}  // namespace dev::core
