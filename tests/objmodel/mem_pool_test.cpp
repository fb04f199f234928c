#include "tools/mem_pool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "base/log.h"

namespace {

TEST(MemPool, ZeroSizeIsOneSharedEmptyTextInBothModes) {
  for (bool pooled : {false, true}) {
    CMemPool pool;
    pool.SetPoolEnabled(pooled);
    char* a = static_cast<char*>(pool.Alloc(0));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, pool.Alloc(0));
    EXPECT_EQ(a[0], '\0');
    pool.Free(a, 0);
    EXPECT_EQ(pool.GetFreeBytes(), 0u);
    EXPECT_EQ(pool.GetChunkBytes(), 0u);
  }
}

// The first request of a size on an empty pool takes one chunk of twice a
// batch of 20 blocks, gives the first block and lists the other 19.
TEST(MemPool, SizeClassesOnAnEmptyPool) {
  struct Case {
    uint64_t size;
    uint64_t block;  // 0: not pooled
  } cases[] = {{1, 8}, {8, 8}, {9, 16}, {24, 24}, {100, 104}, {256, 256}, {257, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    CMemPool pool;
    pool.SetPoolEnabled(true);
    void* first = pool.Alloc(c.size);
    std::memset(first, 0xAB, c.size);
    EXPECT_EQ(pool.GetChunkBytes(), 2 * 20 * c.block);
    EXPECT_EQ(pool.GetFreeBytes(), 19 * c.block);
    pool.Free(first, c.size);
    EXPECT_EQ(pool.GetFreeBytes(), 20 * c.block);
    if (c.block != 0) {
      // Last in, first out, and any size of the class shares the list.
      EXPECT_EQ(pool.Alloc(c.block), first);
    }
  }
}

TEST(MemPool, RefillsCarveWhatIsLeftOfTheChunkBeforeTakingANewOne) {
  CMemPool pool;
  pool.SetPoolEnabled(true);
  pool.Alloc(24);  // chunk of 960; 480 bytes stay uncarved
  ASSERT_EQ(pool.GetChunkBytes(), 960u);

  // 480 bytes hold 12 blocks of 40: one is given, 11 are listed.
  pool.Alloc(40);
  EXPECT_EQ(pool.GetChunkBytes(), 960u);
  EXPECT_EQ(pool.GetFreeBytes(), 19 * 24u + 11 * 40u);

  // Nothing is left: a new chunk of 2 * 20 * 256.
  pool.Alloc(256);
  EXPECT_EQ(pool.GetChunkBytes(), 960u + 10240u);
  EXPECT_EQ(pool.GetFreeBytes(), 19 * 24u + 11 * 40u + 19 * 256u);

  // 5120 bytes are left: a whole batch of 136 fits in them.
  pool.Alloc(136);
  EXPECT_EQ(pool.GetFreeBytes(), 19 * 24u + 11 * 40u + 19 * 256u + 19 * 136u);
  EXPECT_EQ(pool.GetChunkBytes(), 960u + 10240u);
}

TEST(MemPool, RemainderTooSmallForABlockBecomesABlockOfItsOwnSize) {
  CMemPool pool;
  pool.SetPoolEnabled(true);
  pool.Alloc(24);   // 480 left
  pool.Alloc(256);  // one block carved from the 480: 224 left
  EXPECT_EQ(pool.GetFreeBytes(), 19 * 24u);
  pool.Alloc(256);  // 256 > 224: the 224 are listed, a new chunk is taken
  EXPECT_EQ(pool.GetFreeBytes(), 19 * 24u + 224u + 19 * 256u);
  EXPECT_EQ(pool.GetChunkBytes(), 960u + 10240u);
  void* remainder = pool.Alloc(224);
  std::memset(remainder, 0, 224);
  EXPECT_EQ(pool.GetFreeBytes(), 19 * 24u + 19 * 256u);
}

TEST(MemPool, WithPoolingOffNothingIsPooled) {
  CMemPool pool;
  void* small = pool.Alloc(24);
  void* large = pool.Alloc(1000);
  pool.Free(small, 24);
  pool.Free(large, 1000);
  EXPECT_EQ(pool.GetChunkBytes(), 0u);
  EXPECT_EQ(pool.GetFreeBytes(), 0u);
}

TEST(MemPool, BlocksSurviveTheSwitchBeingFlipped) {
  CMemPool pool;
  // Taken unpooled, given back pooled: it joins the 104-byte list and must
  // hold 104 bytes when it is handed out again.
  void* unpooled = pool.Alloc(100);
  pool.SetPoolEnabled(true);
  pool.Free(unpooled, 100);
  void* reused = pool.Alloc(104);
  EXPECT_EQ(reused, unpooled);
  std::memset(reused, 0, 104);

  // Carved from a chunk, given back unpooled: it cannot go to the system.
  void* pooled = pool.Alloc(16);
  pool.SetPoolEnabled(false);
  const uint64_t before = pool.GetFreeBytes();
  pool.Free(pooled, 16);
  EXPECT_EQ(pool.GetFreeBytes(), before + 16);
  pool.Free(reused, 104);  // a system block, unpooled again
}

TEST(MemPool, ProcessWidePoolStartsUnpooledAndCanBeReplaced) {
  IMemPool* process_pool = GetMemPool();
  ASSERT_NE(process_pool, nullptr);
  EXPECT_FALSE(process_pool->IsPoolEnabled());
  CMemPool other;
  SetMemPool(&other);
  EXPECT_EQ(GetMemPool(), &other);
  SetMemPool(nullptr);
  EXPECT_EQ(GetMemPool(), process_pool);
}

#ifndef WORKSHOP_SANITIZED
void StderrSink(void*, const char* line) { std::fprintf(stderr, "%s\n", line); }

// The sanitizers answer an impossible allocation themselves.
TEST(MemPoolDeathTest, ExhaustedMemoryLogsThenAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SetLogSink(&StderrSink, nullptr);
        CMemPool pool;
        pool.Alloc(~uint64_t{0});
      },
      "INFO, \\(CMemPool::Alloc\\) \\(CMemPool::Alloc\\)no enough memory, size:-1 ");
}
#endif

}  // namespace
