#pragma once

#include "crypto/key_face.h"

namespace dev::test {

// The base of node keys that only hash, for the host and the discovery table
// (log distances): every key-pair and signature operation fails, as nothing
// there may rely on one.
class HashOnlyKey : public crypto::KeyFace {
public:
    bool randomInit() override { return false; }
    int setPrivateKey(const utils::bytes<32>&) override { return -1; }
    utils::bytes<64> sign(const utils::bytes<32>&) const override { return {}; }
    bool verify(const utils::bytes<64>&, const utils::bytes<32>&) const override { return false; }
    bool verifyExternal(const utils::bytes<64>&, const utils::bytes<32>&,
                        const utils::bytes<64>&) const override {
        return false;
    }
    void fileToPrivateKey(const boost::filesystem::path&) override {}
};

}  // namespace dev::test
