// The host worker pool: every piece runs exactly once whoever calls, nested loops and concurrent
// callers complete, and a piece's exception reaches the caller without breaking the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tensor/parallel.h"
#include "tensor/thread_pool.h"

namespace {

// parallel_ranges over [0, count): how often each index was visited.
std::vector<int> visits(int64_t count, int64_t work) {
  std::vector<std::atomic<int>> seen(static_cast<size_t>(count));
  parallel_ranges(count, work, [&](int64_t begin, int64_t end) {
    ASSERT_LT(begin, end);
    for (int64_t i = begin; i < end; ++i) seen[i].fetch_add(1);
  });
  std::vector<int> out;
  for (auto& s : seen) out.push_back(s.load());
  return out;
}

}  // namespace

TEST(ThreadPool, RangesCoverEveryIndexOnce) {
  // Serial (small work), one element, fewer elements than pieces, and many pieces.
  for (auto [count, work] : std::vector<std::pair<int64_t, int64_t>>{
           {1, 1 << 20}, {5, 1 << 20}, {100, 10}, {1000, 1 << 20}, {1 << 20, 1 << 20}}) {
    EXPECT_EQ(visits(count, work), std::vector<int>(static_cast<size_t>(count), 1))
        << count << " " << work;
  }
}

TEST(ThreadPool, ConcurrentAndNestedCallersComplete) {
  constexpr int kCallers = 4, kRounds = 200;
  std::atomic<int64_t> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        parallel_ranges(64, 1 << 20, [&](int64_t begin, int64_t end) {
          // A loop inside a piece runs on that piece's thread.
          parallel_ranges(end - begin, 1 << 20, [&](int64_t b, int64_t e) { total += e - b; });
        });
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), int64_t{kCallers} * kRounds * 64);
}

TEST(ThreadPool, ExceptionOfAPieceReachesTheCaller) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ran{0};
    EXPECT_THROW(run_pieces(
                     8,
                     [](void* context, int64_t piece) {
                       static_cast<std::atomic<int>*>(context)->fetch_add(1);
                       if (piece == 5) throw std::runtime_error("piece 5");
                     },
                     &ran),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 8);  // the other pieces still ran, and the caller waited for them
  }
  EXPECT_EQ(visits(1 << 16, 1 << 20), std::vector<int>(1 << 16, 1));
}
