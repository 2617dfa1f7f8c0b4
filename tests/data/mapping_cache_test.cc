/*
 * Exercises a cache of mmap blocks with a byte limit and an idle period. Put either takes over a
 * block or returns false and leaves it with the caller; Take hands a block back out. Time is
 * passed in as an argument, so the idle rules are tested without sleeping. Put reports through its
 * last argument when a release check is wanted, and Check then either releases the blocks or names
 * a later time.
 */
#include "data/mapping_cache.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <thread>
#include <vector>

namespace data::internal {
namespace {

using Clock = MappingCache::Clock;
constexpr size_t kMiB = size_t{1} << 20;

// The caller owns the mapping and must munmap it unless a Put accepts it.
MappingCache::Block MapBlock(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(p, MAP_FAILED);
  return {p, bytes};
}

TEST(MappingCacheTest, TakesTheLargestFittingBlockWithinTheLimit) {
  MappingCache cache(8 * kMiB, std::chrono::seconds(1));
  const Clock::time_point t0 = Clock::now();
  std::optional<Clock::time_point> check;
  MappingCache::Block two = MapBlock(2 * kMiB), four = MapBlock(4 * kMiB), six = MapBlock(6 * kMiB);
  ASSERT_TRUE(cache.Put(two, t0, &check));
  ASSERT_TRUE(check.has_value()) << "the first block asks for a release check";
  // Cleared so that a value seen after the next Put can only come from that call.
  check.reset();
  ASSERT_TRUE(cache.Put(four, t0, &check));
  EXPECT_FALSE(check.has_value()) << "one check is pending already";
  EXPECT_FALSE(cache.Put(six, t0, &check)) << "6 MiB more would pass the 8 MiB limit";
  munmap(six.data, six.bytes);
  EXPECT_EQ(cache.bytes(), 6 * kMiB);

  EXPECT_EQ(cache.Take(5 * kMiB, t0).data, nullptr);
  // The largest, not the closest fit: a column that starts small gets the
  // room it grew to before.
  MappingCache::Block got = cache.Take(1 * kMiB, t0);
  EXPECT_EQ(got.data, four.data);
  EXPECT_EQ(got.bytes, 4 * kMiB);
  std::memset(got.data, 0x5a, got.bytes);  // still mapped and writable
  EXPECT_EQ(cache.bytes(), 2 * kMiB);
  munmap(got.data, got.bytes);
}

TEST(MappingCacheTest, GivesEverythingBackOnlyAfterTheIdlePeriod) {
  const auto idle = std::chrono::seconds(1);
  MappingCache cache(16 * kMiB, idle);
  const Clock::time_point t0 = Clock::now();
  std::optional<Clock::time_point> check;
  ASSERT_TRUE(cache.Put(MapBlock(2 * kMiB), t0, &check));
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(*check, t0 + idle);
  // A use in between moves the release.
  const Clock::time_point t1 = t0 + std::chrono::milliseconds(600);
  ASSERT_TRUE(cache.Put(MapBlock(2 * kMiB), t1, &check));
  // At t0 + 1 s the last use, t1, is only 400 ms old, so both blocks stay and the check moves to
  // t0 + 1.6 s.
  std::optional<Clock::time_point> next = cache.Check(t0 + idle);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, t1 + idle);
  EXPECT_EQ(cache.blocks(), 2u);
  EXPECT_FALSE(cache.Check(t1 + idle).has_value());
  EXPECT_EQ(cache.bytes(), 0u);
  // With nothing pending, the next block asks for a check again.
  check.reset();
  ASSERT_TRUE(cache.Put(MapBlock(2 * kMiB), t1 + idle, &check));
  EXPECT_TRUE(check.has_value());
}

// Columns are freed and made on every gRPC worker thread at once.
TEST(MappingCacheTest, ConcurrentTakeAndPut) {
  MappingCache cache(8 * kMiB, std::chrono::seconds(1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 200; ++i) {
        const Clock::time_point now = Clock::now();
        MappingCache::Block b = cache.Take(kMiB, now);
        // A reused block is 2 MiB although 1 MiB was asked for, and it goes back whole; that is
        // what makes bytes equal blocks times 2 MiB at the end.
        if (b.data == nullptr) b = MapBlock(2 * kMiB);
        // The write needs the block to be still mapped: one released while in use would normally
        // fault here.
        static_cast<char*>(b.data)[i % 4096] = static_cast<char>(t);
        std::optional<Clock::time_point> check;
        if (!cache.Put(b, now, &check)) munmap(b.data, b.bytes);
        if (i % 50 == 0) (void)cache.Check(now);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.bytes(), 8 * kMiB);
  EXPECT_EQ(cache.bytes(), cache.blocks() * 2 * kMiB);
  cache.ReleaseAll();
  EXPECT_EQ(cache.bytes(), 0u);
}

}  // namespace
}  // namespace data::internal
