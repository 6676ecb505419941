/*
 * Opens, or first creates, the on-disk record of a test network that several processes share.
 * openTestNetworkRoot checks the path and calls makeRoot when the path is missing or is an empty
 * directory. It then always reads the root back through readRoot, so a root this call made and one
 * another process made pass the same checks. makeRoot writes fresh keys and a manifest into a
 * uniquely named staging directory beside the root and renames that directory into place. readRoot
 * refuses any entry outside the fixed layout, checks the manifest's fields, loads five keys and
 * checks that each of the four votes is sealed by its node's key.
 */
#include "node/test_network_root.h"

#include <json/reader.h>
#include <json/value.h>

#include <boost/filesystem.hpp>
#include <exception>
#include <memory>
#include <set>
#include <utility>

#include "crypto/gkey.h"
#include "utils/utils.h"

namespace dev::core {

namespace {

namespace fs = boost::filesystem;

// Five keys are read from the key directories and four votes from the manifest; readRoot pairs
// vote i with key i, so the sealers are nodes 0 to 3.
constexpr int c_nodes = 5;
constexpr int c_sealers = 4;
constexpr char c_manifest[] = "network.json";
constexpr char c_keys[] = "keys";
constexpr char c_privateKey[] = "private_key.pem";
// Far above what the files of a root hold; a larger one is not ours.
constexpr uintmax_t c_fileLimit = 64 * 1024;

std::string nodeName(int i) {
    return "node" + std::to_string(i);
}

fs::path keyDir(const fs::path& root, int i) {
    return root / c_keys / nodeName(i);
}

// Reads the whole of a file of a root into `text`; false with why otherwise.
bool readSmall(const fs::path& file, std::string& text, std::string& error) {
    // The size is checked before anything is read, so an oversized file placed in a root is
    // refused without being loaded; a missing file gives the error code's message.
    boost::system::error_code code;
    const uintmax_t size = fs::file_size(file, code);
    if (code) {
        error = "cannot read " + file.string() + ": " + code.message();
        return false;
    }
    if (size > c_fileLimit) {
        error = file.string() + " is too large to be a file of a test network";
        return false;
    }
    text = utils::readFile(file);
    return true;
}

// The first entry of the root that is not one of its own, or empty.
std::string foreignEntry(const fs::path& root) {
    // The allowed names are network.json, keys and node0 to node4. Staging directories lie beside
    // the root, not inside it, so they never show up here. directory_iterator throws
    // filesystem_error when the root cannot be listed, and openTestNetworkRoot turns that into its
    // returned text.
    std::set<std::string> own{c_manifest, c_keys};
    for (int i = 0; i < c_nodes; ++i) own.insert(nodeName(i));
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (own.count(name) == 0) return name;
    }
    return std::string();
}

bool isPort(const Json::Value& value) {
    // isUInt alone would also accept values above 65535, so the range is checked before the
    // callers cast to uint16_t; port 0 is refused.
    return value.isUInt() && value.asUInt() >= 1 && value.asUInt() <= 65535;
}

std::string readRoot(const fs::path& root, TestNetworkRoot& read) {
    const std::string foreign = foreignEntry(root);
    if (!foreign.empty())
        return root.string() + " holds something else than a test network: " + foreign;
    if (!fs::exists(root / c_manifest))
        return root.string() + " holds something else than a test network: no " + c_manifest;

    std::string text, error;
    if (!readSmall(root / c_manifest, text, error)) return error;
    Json::Value manifest;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    const std::string bad = (root / c_manifest).string() + " is not the file of a test network";
    if (!reader->parse(text.data(), text.data() + text.size(), &manifest, &error) ||
        !manifest.isObject())
        return bad;
    // A missing "votes" member reads as null, which fails the isArray check below.
    const Json::Value& votes = manifest["votes"];
    if (!manifest["genesisTimestamp"].isUInt64() || !isPort(manifest["firstPort"]) ||
        !isPort(manifest["firstHttpPort"]) || !votes.isArray() || votes.size() != c_sealers)
        return bad;
    read.genesisTimestamp = manifest["genesisTimestamp"].asUInt64();
    read.firstPort = static_cast<uint16_t>(manifest["firstPort"].asUInt());
    read.firstHttpPort = static_cast<uint16_t>(manifest["firstHttpPort"].asUInt());

    // Key i comes from keys/node<i>/private_key.pem; readSmall's text serves only to bound the
    // file's size, and the key itself is loaded from the path.
    for (int i = 0; i < c_nodes; ++i) {
        const fs::path file = keyDir(root, i) / c_privateKey;
        if (!readSmall(file, text, error)) return error;
        read.keys.keys.emplace_back(crypto::newKey());
        read.keys.keys.back()->fileToPrivateKey(file);
        if (read.keys.keys.back()->getPublicKey() == utils::bytes<64>())
            return file.string() + " holds no usable private key";
    }
    for (Json::ArrayIndex i = 0; i < c_sealers; ++i) {
        std::shared_ptr<Vote> vote;
        try {
            // Any exception from the Vote JSON constructor means the manifest is not one of ours.
            vote = std::make_shared<Vote>(votes[i]);
        } catch (const std::exception&) {
            return bad;
        }
        // Every genesis vote is sealed by the node it names.
        crypto::KeyFace& key = *read.keys.keys[i];
        if (!(vote->publicKey == key.getPublicKey()) || !vote->verifySeal(&key))
            return bad + ": vote " + std::to_string(i) + " is not sealed by key " +
                   std::to_string(i);
        read.keys.votes.push_back(std::move(vote));
    }
    return std::string();
}

// Writes a new network beside the root and renames it into place. Empty when
// the root holds a network afterwards, this one or one that came first.
std::string makeRoot(const fs::path& root, uint16_t firstPort, uint16_t firstHttpPort,
                     uint64_t genesisDelay) {
    boost::system::error_code code;
    // Errors here are ignored; a parent that cannot be made fails at the create_directory of the
    // staging path below.
    fs::create_directories(root.parent_path(), code);
    // unique_path fills each % with a random hex digit, so processes that make the same root at
    // once stage in different directories.
    const fs::path staging =
        root.parent_path() / fs::unique_path(root.filename().string() + ".new-%%%%%%%%");
    // The staging directory is removed before the error is reported, so a failed attempt leaves
    // nothing beside the root.
    const auto failed = [&](const std::string& what) {
        fs::remove_all(staging, code);
        return "cannot make a test network in " + root.string() + ": " + what;
    };
    if (!fs::create_directory(staging, code)) return failed(code.message());

    const TestNetworkKeys keys = freshTestNetworkKeys();
    for (int i = 0; i < c_nodes; ++i) {
        const fs::path dir = keyDir(staging, i);
        if (!fs::create_directories(dir, code) || !keys.keys[i]->saveToFile(dir))
            return failed("cannot write the key of node " + std::to_string(i));
    }
    Json::Value manifest(Json::objectValue);
    // The genesis time is fixed when the root is made, so any process that opens the root later
    // gets that same time.
    manifest["genesisTimestamp"] = Json::UInt64(genesisTimestampIn(genesisDelay));
    manifest["firstPort"] = firstPort;
    manifest["firstHttpPort"] = firstHttpPort;
    manifest["votes"] = Json::Value(Json::arrayValue);
    for (const auto& vote : keys.votes) manifest["votes"].append(vote->toJson());
    if (!utils::writeFile(staging / c_manifest, manifest.toStyledString()))
        return failed("cannot write " + std::string(c_manifest));

    // A directory renames over an empty one, never over one with entries.
    fs::rename(staging, root, code);
    if (!code) return std::string();
    const std::string why = code.message();
    // When the rename fails because another process's root has already landed, this process drops
    // its own staging copy and reports success. For example, two processes start on one missing
    // root: the first rename wins, the second fails and ends here, and the caller then reads the
    // winner's network.
    if (fs::is_directory(root, code) && !fs::is_empty(root, code)) {
        fs::remove_all(staging, code);
        return std::string();
    }
    return failed(why);
}

}  // namespace

std::string openTestNetworkRoot(const fs::path& root, uint16_t firstPort, uint16_t firstHttpPort,
                                uint64_t genesisDelay, TestNetworkRoot& opened) {
    try {
        // The path is made absolute so that parent_path is not empty for a bare relative name such
        // as "net".
        const fs::path absolute = fs::absolute(root);
        boost::system::error_code code;
        const fs::file_status status = fs::status(absolute, code);
        // A missing root is not an error: status sets the code but reports file_not_found.
        if (code && status.type() != fs::file_not_found)
            return "cannot use " + absolute.string() + ": " + code.message();
        if (status.type() != fs::file_not_found && !fs::is_directory(status))
            return absolute.string() + " is not a directory";
        // A root that exists and has entries is only read, never rewritten.
        if (status.type() == fs::file_not_found || fs::is_empty(absolute)) {
            const std::string error = makeRoot(absolute, firstPort, firstHttpPort, genesisDelay);
            if (!error.empty()) return error;
        }
        TestNetworkRoot read;
        const std::string error = readRoot(absolute, read);
        if (!error.empty()) return error;
        // Ports come from the caller and must match the stored ones; the genesis time is taken
        // from the root, not from genesisDelay.
        if (read.firstPort != firstPort || read.firstHttpPort != firstHttpPort)
            return absolute.string() + " holds a network on TCP ports from " +
                   std::to_string(read.firstPort) + " and HTTP ports from " +
                   std::to_string(read.firstHttpPort);
        // opened is assigned only on success, so any failure leaves it unchanged.
        opened = std::move(read);
        return std::string();
    } catch (const fs::filesystem_error& error) {
        return error.what();
    }
}

}  // namespace dev::core
