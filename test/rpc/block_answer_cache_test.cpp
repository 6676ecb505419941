#include "rpc/block_answer_cache.h"

#include <gtest/gtest.h>

#include "chain/block.h"
#include "chain/json_form.h"
#include "test/rpc/memory_chain.h"

namespace dev::rpc {
namespace {

class BlockAnswerCacheTest : public ::testing::Test {
protected:
    BlockAnswerCacheTest() {
        m_first = m_chain.addBlock(1, 1, 3);
        m_second = m_chain.addBlock(2, 2, 3);
        m_size = core::compactJson(m_first->toJson()).size();
    }

    test::MemoryChain m_chain;
    std::shared_ptr<core::Block> m_first;
    std::shared_ptr<core::Block> m_second;
    std::size_t m_size = 0;
};

TEST_F(BlockAnswerCacheTest, BuildsABlockOnceAndWritesItAsTheLibraryDoes) {
    BlockAnswerCache cache;
    const SharedText built = cache.text(*m_first);
    EXPECT_EQ(*built, core::compactJson(m_first->toJson()));
    EXPECT_EQ(cache.text(*m_first), built);  // the same text, not a copy
    EXPECT_NE(*cache.text(*m_second), *built);
}

TEST_F(BlockAnswerCacheTest, KeepsTheRecentlyAskedWithinItsCapacity) {
    // Room for one of the two forms.
    BlockAnswerCache cache(m_size + m_size / 2);
    const SharedText first = cache.text(*m_first);
    cache.text(*m_second);  // pushes the first out
    const SharedText again = cache.text(*m_first);
    EXPECT_NE(again, first);
    EXPECT_EQ(*again, *first);

    // A form larger than the whole capacity is built every time.
    BlockAnswerCache tiny(m_size / 2);
    EXPECT_NE(tiny.text(*m_first), tiny.text(*m_first));
}

}  // namespace
}  // namespace dev::rpc
