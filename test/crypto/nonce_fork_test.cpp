#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/gkey.h"
#include "crypto/sm2_context.h"
#include "crypto/sm2_signer.h"
#include "test/crypto/library_verify.h"
#include "test/crypto/recovered_nonce.h"

namespace {

using dev::crypto::GKey;
using dev::crypto::Sm2Signer;
using dev::crypto::test::libraryVerify;
using dev::crypto::test::recoveredNonce;
using dev::utils::bytes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned c_signatures = 16;  // by each side after the fork

bytes<32> digestOf(unsigned n, uint8_t side) {
    bytes<32> digest;
    for (int i = 0; i < 4; ++i) digest.data()[i] = static_cast<uint8_t>(n >> (8 * i));
    digest.data()[31] = side;
    return digest;
}

// Signs until the pool answers, at most a few seconds.
bool signPooled(Sm2Signer const& signer, bytes<32> const& digest, bytes<64>& signature) {
    const auto end = Clock::now() + 5s;
    while (!signer.sign(digest, signature)) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Reads exactly size bytes, or fewer if the deadline passes first.
std::size_t readFor(int fd, uint8_t* out, std::size_t size, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < size && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// The child's exit status, or -1 when it has not ended by the deadline (it
// is killed then).
int waitFor(pid_t child, Clock::time_point deadline) {
    int status = 0;
    while (Clock::now() < deadline) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(5ms);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

struct Copy {
    const char* name;
    std::function<pid_t()> spawn;
};

// A key with a full stock of nonces is copied into a child, once by fork and
// once by a bare clone that runs no fork handler. Both sides then sign: the
// child has no nonce of the parent's (its first signature is not pooled), it
// builds a pool of its own, no k comes on both sides, and destroying the
// key in the child does not wait for the parent's thread.
TEST(NoncePoolFork, ParentAndChildNeverShareANonce) {
    const Copy copies[] = {
        {"fork", [] { return ::fork(); }},
        {"bare clone",
         [] { return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }},
    };
    for (Copy const& copy : copies) {
        SCOPED_TRACE(copy.name);
        GKey key;
        ASSERT_TRUE(key.randomInit());
        auto signer = Sm2Signer::create(key.getPublicKey(), key.getPrivateKey(),
                                        reinterpret_cast<uint8_t const*>(dev::crypto::c_signerId),
                                        dev::crypto::c_signerIdLength);
        ASSERT_TRUE(signer);
        bytes<64> signature;
        ASSERT_TRUE(signPooled(*signer, digestOf(0, 0), signature));
        // A full stock: the pool's thread waits and holds no lock the child
        // might need.
        const auto filled = Clock::now() + 5s;
        while (signer->stockSize() < Sm2Signer::c_poolCapacity && Clock::now() < filled) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(signer->stockSize(), Sm2Signer::c_poolCapacity);

        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = copy.spawn();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            uint8_t first = signer->sign(digestOf(0, 2), signature) ? 1 : 0;
            bool written = ::write(fds[1], &first, 1) == 1;
            for (unsigned i = 0; i < c_signatures; ++i) {
                if (!signPooled(*signer, digestOf(i, 2), signature)) signature = bytes<64>();
                written = written && ::write(fds[1], signature.data(), 64) == 64;
            }
            signer.reset();
            ::_exit(written ? 0 : 1);
        }
        ::close(fds[1]);
        std::vector<bytes<64>> parents;
        for (unsigned i = 0; i < c_signatures; ++i) {
            ASSERT_TRUE(signPooled(*signer, digestOf(i, 1), signature));
            parents.push_back(signature);
        }
        const auto deadline = Clock::now() + 10s;
        std::vector<uint8_t> answer(1 + 64 * c_signatures);
        const std::size_t got = readFor(fds[0], answer.data(), answer.size(), deadline);
        ::close(fds[0]);
        const int status = waitFor(child, deadline);
        EXPECT_EQ(status, 0) << "the child did not end promptly";
        ASSERT_EQ(got, answer.size());
        EXPECT_EQ(answer[0], 0) << "the child signed on a nonce of its parent";

        std::set<std::string> ks;
        for (unsigned i = 0; i < c_signatures; ++i) {
            EXPECT_TRUE(ks.insert(recoveredNonce(parents[i], key.getPrivateKey())).second);
            bytes<64> theirs;
            std::copy_n(answer.data() + 1 + 64 * i, 64, theirs.data());
            EXPECT_TRUE(
                libraryVerify(key.getPublicKey(), theirs, digestOf(i, 2), dev::crypto::c_signerId))
                << "child signature " << i;
            EXPECT_TRUE(ks.insert(recoveredNonce(theirs, key.getPrivateKey())).second)
                << "k of child signature " << i << " came twice";
        }
    }
}

}  // namespace
