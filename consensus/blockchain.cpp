#include "consensus/blockchain.h"

#include <glog/logging.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "chain/verify_pool.h"
#include "db/database_paths.h"
#include "utils/log_limit.h"

namespace dev::core {

namespace {

std::string shortHash(const utils::bytes<32>& hash) {
    return hash.toString(false).substr(0, 5);
}

std::string shortKey(const utils::bytes<64>& key) {
    return key.toString(false).substr(0, 5);
}

}  // namespace

Blockchain::Blockchain(const BlockPtr& genesis, crypto::KeyFace* key, uint32_t blockTxLimit,
                       const boost::filesystem::path& dataDir, db::DatabaseKind kind,
                       utils::Channel<uint64_t>* proposeChannel,
                       utils::Channel<bool>* newVoteChannel, int slotSeconds,
                       std::atomic<int>* syncStatus, crypto::KeyFace* verifyKey,
                       std::atomic<bool>* stopFlag, std::shared_ptr<SlotClock> clock)
    : m_members(std::make_shared<const Members>(membersOf(*genesis))),
      m_key(key),
      m_verifyKey(verifyKey),
      m_votePool(verifyKey, c_votePoolCapacity),
      m_txPool(verifyKey, c_txPoolBlocks * blockTxLimit),
      m_punishPool(verifyKey, c_punishPoolCapacity) {
    const db::DatabasePaths paths(dataDir, genesis->header->getHash());
    auto factory = std::make_unique<db::DBFactory>(kind, paths);
    factory->create();
    m_ledger = std::make_unique<Ledger>(genesis, std::move(factory));
    m_ledger->setPort(m_port);
    const TransactionIndex& index = m_ledger->transactionIndex();
    m_txPool.setPeerLimits(c_txPoolBlocks * blockTxLimit / 4 * c_txPoolPeerQuarters,
                           std::max<std::size_t>(1, blockTxLimit / c_txPoolPeerQuotaDivisor));
    m_txPool.setSealedCheck(
        [&index](const utils::bytes<32>& hash) { return index.holderOnHeadChain(hash) != 0; });
    if (kind != db::DatabaseKind::MemoryDB) {
        m_journal = std::make_unique<TransactionJournal>(
            paths.chainPath() / "journal", c_journalBlocks * blockTxLimit, blockTxLimit,
            m_ledger->ledgerIndex(),
            [&index](const utils::bytes<32>& hash) { return index.holderOnHeadChain(hash); },
            [this](const Transactions& unsealed) { m_txPool.returnItems(unsealed); });
        replayJournal();
    }
    m_sealEngine = std::make_unique<SealEngine>(m_ledger.get(), key, blockTxLimit, proposeChannel,
                                                newVoteChannel, &m_txPool, &m_votePool,
                                                &m_punishPool, slotSeconds, syncStatus, stopFlag,
                                                &m_syncTrigger, std::move(clock), m_members);
    m_sealEngine->onTick([this] { storeDueEarlyBlocks(); });
}

Blockchain::~Blockchain() {
    stop();
}

void Blockchain::start() {
    m_sealEngine->startConsensus();
    std::lock_guard<std::mutex> lock(m_watchMutex);
    if (!m_watchStopped && !m_storeWatch.joinable())
        m_storeWatch = std::thread([this] { watchStore(); });
}

void Blockchain::stop() {
    {
        std::lock_guard<std::mutex> lock(m_watchMutex);
        m_watchStopped = true;
        m_watchWake.notify_all();
    }
    if (m_storeWatch.joinable()) m_storeWatch.join();
    m_syncTrigger.close();
    m_sealEngine->stop();
    if (m_journal) m_journal->close();
}

void Blockchain::replayJournal() {
    const Transactions read = m_journal->recovered();
    if (read.empty()) return;
    // A journal is the node's own file, yet what goes into a block must
    // carry a good seal: checked as a block's items are, in parallel.
    std::vector<char> good(read.size(), 0);
    VerifyPool::instance().allOf(read.size(), [&](std::size_t i) {
        good[i] = read[i]->verifySeal(m_verifyKey) ? 1 : 0;
        return true;
    });
    const TransactionIndex& index = m_ledger->transactionIndex();
    Transactions unsealed;
    std::size_t bad = 0;
    for (std::size_t i = 0; i < read.size(); ++i) {
        const auto& hash = read[i]->hash;
        if (!good[i]) {
            ++bad;
            m_journal->forget(hash);
        } else if (const uint64_t at = index.holderOnHeadChain(hash)) {
            m_journal->markSealed(hash, at);
        } else {
            unsealed.push_back(read[i]);
        }
    }
    m_txPool.returnItems(unsealed);
    LOG(INFO) << "Transaction journal: " << unsealed.size()
              << " acknowledged transactions back in the pool, "
              << read.size() - unsealed.size() - bad << " already sealed, " << bad
              << " with a bad seal dropped";
    std::lock_guard<std::mutex> lock(m_recoveredMutex);
    m_recovered = std::move(unsealed);
}

Transactions Blockchain::takeRecovered() {
    std::lock_guard<std::mutex> lock(m_recoveredMutex);
    return std::move(m_recovered);
}

bool Blockchain::journalHasRoom() const {
    return !m_journal || m_journal->hasRoom();
}

bool Blockchain::journalTransaction(const std::shared_ptr<Transaction>& transaction,
                                    uint64_t storedBefore) {
    if (!m_journal) return true;
    if (!m_journal->append(transaction)) return false;
    // A block stored before it was written told the journal nothing; the
    // blocks stored after it tell it as they join the head's chain.
    if (m_ledger->storedCount() == storedBefore) return true;
    if (const uint64_t at = m_ledger->transactionIndex().holderOnHeadChain(transaction->hash))
        m_journal->markSealed(transaction->hash, at);
    return true;
}

void Blockchain::watchStore() {
    std::unique_lock<std::mutex> lock(m_watchMutex);
    while (!m_watchWake.wait_for(lock, Ledger::c_writeRetry, [this] { return m_watchStopped; })) {
        if (m_ledger->writable()) continue;
        lock.unlock();
        {
            std::lock_guard<std::mutex> store(m_storeMutex);
            m_ledger->retryWrites();
        }
        lock.lock();
    }
}

void Blockchain::setPort(uint16_t port) {
    m_port = port;
    m_ledger->setPort(port);
    m_sealEngine->setPort(port);
}

bool Blockchain::storageNewBlock(const BlockPtr& block, bool verify, BlockCheck* why) {
    const BlockCheck code = storeNewBlock(block, verify);
    if (why != nullptr) *why = code;
    return code == BlockAccepted;
}

BlockCheck Blockchain::storeNewBlock(const BlockPtr& block, bool verify, bool held) {
    if (!block || !block->header) return BadHeaderSeal;
    if (!m_ledger->writable()) {
        if (!verify) giveBack(*block);
        return StoreUnwritable;
    }
    const utils::bytes<32> hash = block->header->getHash();
    if (m_ledger->blockExist(hash)) return AlreadyStored;
    BlockCheck code = BlockAccepted;
    bool syncDue = false;
    if (verify) {
        // By the hash the block claims: only hashes checked against their
        // blocks' contents are remembered, so a match is those very bytes.
        if (const auto refused = m_refused.find(hash, &block->header->getSignature()))
            return *refused;
        code = checkHeader(block, held, &syncDue);
    }

    bool voteDue = false;
    Ledger::HeadMove move;
    if (code == BlockAccepted)
        code = checkParentAndRounds(block, verify, &syncDue, &voteDue, &move);
    // Pushed only now that the store mutex is released.
    if (syncDue && block->getIndex() > 0) m_syncTrigger.push(block->getIndex() - 1);
    if (voteDue) m_sealEngine->requestNewVote();

    if (code == BlockAccepted && verify) code = checkTransactions(*block);
    if (code == BlockAccepted && verify) {
        // The items last: only a block that names the sealer of its slot and
        // carries that sealer's signature costs a check per item. Without a
        // lock, so that a long check does not hold up the other thread that
        // stores blocks. Transactions already in the pool had their
        // signatures checked on the way in; a block of relayed transactions
        // then costs hashing only.
        if (itemSealsHold(*block, hash)) {
            code = storeChecked(block, &move);
        } else {
            logBadSeal(*block);
            rememberRefused(*block, BadItemSeal);
            code = BadItemSeal;
        }
    }

    if (code == BlockAccepted) {
        followHead(move, verify ? nullptr : block.get());
    } else if (!verify) {
        giveBack(*block);
    }
    return code;
}

BlockCheck Blockchain::checkHeader(const BlockPtr& block, bool held, bool* syncDue) {
    const uint64_t height = block->getHeight();
    const auto& proposer = block->getProposerPubKey();
    // Known from the genesis block alone, whatever the node holds.
    if (!m_members->contains(proposer)) {
        LOG_LIMITED(ERROR, std::to_string(m_port.load()) + " member")
            << "Incoming block height " << height
            << " is proposed by a non-proposer:" << shortKey(proposer);
        return NotMember;
    }
    // The seal before the slot: only a member's own block may tell the clock
    // watch anything, or start a sync round for being far ahead. The
    // signature before the hash: one verification refuses a forged header
    // of any size, where the hash costs a pass over the whole block.
    if (!block->verifySignature(m_verifyKey)) {
        logBadSeal(*block);
        // For this signature only: the hash may be an honest block's.
        m_refused.rememberSigned(block->header->getHash(), block->getSignature(), BadHeaderSeal);
        return BadHeaderSeal;
    }
    if (!block->verifyHash(m_verifyKey)) {
        // The member signed this hash, for another body: the honest block
        // must not be refused, but copies from others than members are.
        logBadSeal(*block);
        m_wrongBodies.remember(block->header->getHash(), BadHeaderSeal);
        return BadHeaderSeal;
    }
    if (!held) m_sealEngine->watchClock(*block);
    return checkSlot(block, held, syncDue);
}

BlockCheck Blockchain::screenHeader(const Blockheader& header, bool fromMember) {
    const utils::bytes<32> hash = header.getHash();
    if (m_ledger->blockExist(hash)) {
        // A stored block of a height that holds two goes on to its refusal,
        // which accuses their proposer of sealing both.
        return m_ledger->getHashesByHeight(header.getHeight()).size() < 2 ? AlreadyStored
                                                                          : BlockAccepted;
    }
    if (const auto refused = m_refused.find(hash, &header.getSignature())) return *refused;
    if (!fromMember)
        if (const auto wrong = m_wrongBodies.find(hash)) return *wrong;
    if (!m_members->contains(header.getProposerPubKey())) return NotMember;
    if (!m_verifyKey->verifyExternal(header.getSignature(), hash, header.getProposerPubKey())) {
        m_refused.rememberSigned(hash, header.getSignature(), BadHeaderSeal);
        return BadHeaderSeal;
    }
    return BlockAccepted;
}

BlockCheck Blockchain::checkSlot(const BlockPtr& block, bool held, bool* syncDue) {
    const uint64_t height = block->getHeight();
    const auto lead = m_sealEngine->slotLead(height);
    if (lead <= m_sealEngine->clockTolerance()) return BlockAccepted;
    // Held once its header is known good, and only a slot's worth ahead: a
    // peer cannot fill the node's memory, nor have it form rounds early.
    if (!held && lead < m_sealEngine->slotLength() && m_early.hold(block)) {
        LOG_LIMITED(INFO, std::to_string(m_port.load()) + " early")
            << m_port.load() << " block height " << height << " of "
            << shortKey(block->getProposerPubKey()) << " arrived " << lead.count()
            << " ms before its slot begins on this node's clock: held until then";
        return HeldEarly;
    }
    LOG_LIMITED(ERROR, std::to_string(m_port.load()) + " ahead")
        << "Incoming block height " << height << " is ahead of slot " << m_sealEngine->slot()
        << " by " << lead.count() << " ms, proposed by " << shortKey(block->getProposerPubKey());
    if (lead < m_sealEngine->slotLength()) return SlotNotBegun;
    m_sealEngine->noteFarAhead(block->getProposerPubKey());
    // A member's chain reaches past the head: whatever this node's clock
    // says, the network may be there, and the synchroniser follows it. Not
    // for a block further ahead than any clock of the network is off.
    *syncDue = lead < c_syncAheadSlots * m_sealEngine->slotLength() &&
               block->getIndex() > m_ledger->ledgerIndex();
    if (*syncDue) m_sealEngine->refetchWhenHoldable(height, block->getIndex());
    return SlotNotBegun;
}

bool Blockchain::itemSealsHold(const Block& block, const utils::bytes<32>& hash) {
    if (takeSealsChecked(hash)) return true;
    const auto pooled = [this](const Transaction& item) { return m_txPool.holdsSeal(item); };
    return block.verifyItemSeals(m_verifyKey, pooled);
}

void Blockchain::checkSealsAhead(const BlockPtr& block) {
    if (!block || !block->header || !m_members->contains(block->getProposerPubKey())) return;
    const utils::bytes<32> hash = block->header->getHash();
    if (m_ledger->blockExist(hash) || m_refused.find(hash, &block->getSignature())) return;
    // Remembered by the hash of its contents only: the store finds it for
    // these very bytes, whose hash it checks again.
    if (!block->verifySignature(m_verifyKey) || !block->verifyHash(m_verifyKey)) return;
    const auto pooled = [this](const Transaction& item) { return m_txPool.holdsSeal(item); };
    if (!block->verifyItemSeals(m_verifyKey, pooled)) return;
    std::lock_guard<std::mutex> lock(m_sealsCheckedMutex);
    m_sealsChecked.push_back(hash);
    if (m_sealsChecked.size() > c_sealsCheckedKept) m_sealsChecked.pop_front();
}

bool Blockchain::takeSealsChecked(const utils::bytes<32>& hash) {
    std::lock_guard<std::mutex> lock(m_sealsCheckedMutex);
    const auto found = std::find(m_sealsChecked.begin(), m_sealsChecked.end(), hash);
    if (found == m_sealsChecked.end()) return false;
    m_sealsChecked.erase(found);
    return true;
}

void Blockchain::storeDueEarlyBlocks() {
    if (m_early.size() == 0) return;
    const auto due = m_early.takeDue([this](uint64_t height) {
        return m_sealEngine->slotLead(height) <= m_sealEngine->clockTolerance();
    });
    for (const auto& block : due) storeNewBlock(block, true, true);
}

BlockCheck Blockchain::checkParentAndRounds(const BlockPtr& block, bool verify, bool* syncDue,
                                            bool* voteDue, Ledger::HeadMove* move) {
    std::lock_guard<std::mutex> lock(m_storeMutex);
    if (m_ledger->blockExist(block->header->getHash())) return AlreadyStored;
    std::shared_ptr<Blockheader> parent;
    BlockCheck code = validateNewBlockParent(block, &parent);
    if (code == ParentMissing) {
        // Before a sync round starts for it, the block must name the sealer
        // of its slot where the node holds that round. Only the head's
        // rounds are at hand: a block of a branch that left the head's chain
        // before the rounds its slot reads may be refused here though its
        // own chain would take it, so the refusal is not remembered, and a
        // fresh one may still ask the peers, once a round.
        if (verify && m_sealEngine->validateOrphanProposer(block) != BlockAccepted) {
            *syncDue = m_sealEngine->askAboutForeignRounds(block->getHeight());
            return WrongProposer;
        }
        *syncDue = true;
        return ParentMissing;
    }
    if (code == BlockAccepted) code = m_sealEngine->checkNewBlock(block, parent, voteDue);
    // Against its own stored chain these hold for good; an early block, or
    // one of a round no longer kept, is refused for now only.
    if (verify && (code == WrongIndex || code == HeightNotAboveParent || code == WrongProposer))
        rememberRefused(*block, code);
    if (code != BlockAccepted || verify) return code;
    // An own proposal: stored at once, its seals are its own.
    return storeLocked(block, move);
}

BlockCheck Blockchain::storeChecked(const BlockPtr& block, Ledger::HeadMove* move) {
    std::lock_guard<std::mutex> lock(m_storeMutex);
    // Another thread may have stored it while its items were checked.
    if (m_ledger->blockExist(block->header->getHash())) return AlreadyStored;
    return storeLocked(block, move);
}

BlockCheck Blockchain::storeLocked(const BlockPtr& block, Ledger::HeadMove* move) {
    restoreLeaving(block);
    if (!m_ledger->storageNewBlock(block, move)) {
        // The head stayed: what its chain holds stays sealed.
        std::lock_guard<std::mutex> lock(m_restoredMutex);
        m_restored.clear();
        return LedgerRefused;
    }
    m_sealEngine->followChain(*move);
    return BlockAccepted;
}

BlockCheck Blockchain::checkTransactions(const Block& block) {
    const Transactions& transactions = block.getTransactions();
    if (transactions.empty()) return BlockAccepted;
    std::unordered_set<utils::bytes<32>, utils::h256_hash> seen;
    seen.reserve(transactions.size());
    for (const auto& transaction : transactions) {
        if (transaction && seen.insert(transaction->hash).second) continue;
        LOG_LIMITED(ERROR, std::to_string(m_port.load()) + " repeated")
            << m_port.load() << " Incoming block holds one transaction twice," << block.info();
        rememberRefused(block, RepeatedTransaction);
        return RepeatedTransaction;
    }
    // Its parent was read under the store mutex a moment ago; its chain is
    // stored and does not change, so every node finds the same.
    const auto parent = m_ledger->getHeader(block.header->getParentHash());
    if (!parent) return ParentMissing;
    if (m_ledger->transactionIndex().noneOnChainOf(transactions, *parent)) return BlockAccepted;
    LOG_LIMITED(ERROR, std::to_string(m_port.load()) + " sealed")
        << m_port.load() << " Incoming block holds a transaction that its parent's chain holds,"
        << block.info();
    rememberRefused(block, SealedTransaction);
    return SealedTransaction;
}

void Blockchain::restoreLeaving(const BlockPtr& block) {
    const Ledger::HeadMove move = m_ledger->headMoveOf(block);
    if (move.left.empty()) return;
    std::unordered_set<utils::bytes<32>, utils::h256_hash> joined;
    for (const auto& held : move.joined)
        for (const auto& item : held->getTransactions())
            if (item) joined.insert(item->hash);
    Transactions candidates;
    for (const auto& left : move.left)
        for (const auto& item : left->getTransactions())
            if (item && joined.insert(item->hash).second) candidates.push_back(item);
    // What the chains share below the fork keeps what it holds.
    const Transactions back =
        m_ledger->transactionIndex().unsealedOnChainOf(candidates, *block->header);
    // Synced before the new head is stored: a kill right after it keeps them.
    if (!back.empty() && m_journal && !m_journal->restore(back))
        LOG(ERROR) << m_port.load()
                   << " Transactions of blocks that left the head chain could not all be "
                      "written to the journal; they are pooled and relayed";
    LOG(INFO) << m_port.load() << " " << move.left.size() << " blocks left the head chain, "
              << back.size() << " of their transactions are back in the journal and go back to "
              << "the pool," << move.left.front()->info();
    if (back.empty()) return;
    // Pooled once the new head is stored: until then the head's chain holds
    // them, and a proposal would drop them from the pool for good.
    std::lock_guard<std::mutex> lock(m_restoredMutex);
    m_restored.insert(m_restored.end(), back.begin(), back.end());
}

void Blockchain::rememberRefused(const Block& block, BlockCheck reason) {
    // Callers have checked the hash against the contents (verifyHash).
    m_refused.remember(block.header->getHash(), reason);
}

void Blockchain::logBadSeal(const Block& block) const {
    LOG_LIMITED(ERROR, std::to_string(m_port.load()) + " seal")
        << m_port.load() << " 区块Seal验证不通过," << block.info();
}

void Blockchain::giveBack(const Block& block) {
    // An own proposal that was refused: its items wait for the next one.
    m_txPool.returnItems(block.getTransactions());
    m_votePool.returnItems(block.getVotes());
    m_punishPool.returnItems(block.getPunishes());
}

void Blockchain::followHead(const Ledger::HeadMove& move, const Block* proposal) {
    // The pools hold what the head's chain does not: a block stored beside
    // it keeps its items pooled until it joins. An own proposal took its
    // items out already; what came in again since stays.
    std::unordered_set<utils::bytes<32>, utils::h256_hash> sealed;
    const uint64_t headIndex = m_ledger->ledgerIndex();
    for (const auto& block : move.joined) {
        if (m_journal) m_journal->sealed(*block, headIndex);
        if (block.get() == proposal && move.left.empty()) continue;
        m_votePool.removeItems(block->getVotes());
        m_txPool.removeItems(block->getTransactions());
        m_punishPool.removeItems(block->getPunishes());
        if (move.left.empty()) continue;
        for (const auto& item : block->getTransactions()) sealed.insert(item->hash);
        for (const auto& item : block->getVotes()) sealed.insert(item->hash);
        for (const auto& item : block->getPunishes()) sealed.insert(item->hash);
    }
    // An own block that lost gives back the votes and punishments that the
    // winning chain lacks; only its proposer does, so one node brings each
    // back. Its transactions went back before the store (restoreLeaving).
    const auto own = m_key->getPublicKey();
    const auto unsealed = [&](auto items) {
        items.erase(std::remove_if(
                        items.begin(), items.end(),
                        [&](const auto& item) { return !item || sealed.count(item->hash) != 0; }),
                    items.end());
        return items;
    };
    Votes votesBack;
    for (const auto& block : move.left) {
        if (block->getProposerPubKey() != own) continue;
        LOG(INFO) << m_port.load() << " own block left the chain, its votes and punishments go "
                  << "back to the pools," << block->info();
        const Votes votes = unsealed(block->getVotes());
        m_votePool.returnItems(votes);
        votesBack.insert(votesBack.end(), votes.begin(), votes.end());
        m_punishPool.returnItems(unsealed(block->getPunishes()));
    }
    if (!votesBack.empty() && m_voteRelay) m_voteRelay(votesBack);
    // The transactions every node wrote back to its journal before the
    // store: pooled and relayed now.
    Transactions restored;
    {
        std::lock_guard<std::mutex> lock(m_restoredMutex);
        restored.swap(m_restored);
    }
    m_txPool.returnItems(restored);
    if (!restored.empty() && m_relay) m_relay(restored);
}

BlockCheck Blockchain::validateNewBlockParent(const BlockPtr& block) {
    std::shared_ptr<Blockheader> parent;
    return validateNewBlockParent(block, &parent);
}

BlockCheck Blockchain::validateNewBlockParent(const BlockPtr& block,
                                              std::shared_ptr<Blockheader>* parentOut) {
    const auto& parentHash = block->header->getParentHash();
    auto& parent = *parentOut;
    parent = m_ledger->getHeader(parentHash);
    if (!parent) {
        LOG_LIMITED(ERROR, std::to_string(m_port.load()) + " parent")
            << m_port.load()
            << " Incoimg block's parent is not exist, height: " << block->getHeight()
            << ", parent hash: " << shortHash(parentHash);
        return ParentMissing;
    }
    if (parent->getHeight() >= block->getHeight()) {
        LOG_LIMITED(ERROR, std::to_string(m_port.load()) + " height")
            << "Incoimg block height " << block->getHeight() << " is less than parent height "
            << parent->getHeight();
        return HeightNotAboveParent;
    }
    if (block->getIndex() != parent->getIndex() + 1) {
        LOG_LIMITED(ERROR, std::to_string(m_port.load()) + " index")
            << "Wrong incoimg block index " << block->getIndex() << " is wrong, want "
            << parent->getIndex() + 1;
        return WrongIndex;
    }
    return BlockAccepted;
}

}  // namespace dev::core
