// Splitting host loops across OpenMP threads. Below kParallelWork elements of work the cost of
// waking the team exceeds the loop itself, and such loops do not enter the OpenMP runtime at all
// (even a region that runs on one thread costs a few hundred nanoseconds). Splitting never
// changes a result: every split loop writes disjoint outputs, and reductions combine partial
// results over a partition that does not depend on the number of threads.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

constexpr int64_t kParallelWork = int64_t{1} << 15;

inline bool worth_parallel(int64_t work) {
  return work >= kParallelWork;
}

// body(begin, end) over [0, count): one contiguous range per thread when `work` (the elements the
// whole loop touches) is worth it, else a single call on this thread.
template <typename Body>
inline void parallel_ranges(int64_t count, int64_t work, Body body) {
  if (count <= 0) return;
  if (count == 1 || !worth_parallel(work)) {
    body(int64_t{0}, count);
    return;
  }
#pragma omp parallel
  {
    const int64_t threads = omp_get_num_threads(), thread = omp_get_thread_num();
    const int64_t begin = count * thread / threads, end = count * (thread + 1) / threads;
    if (begin < end) body(begin, end);
  }
}

// Sums reduce over blocks of kSumBlock elements: block_sum(begin, end) gives each block's sum,
// blocks run in parallel, and their sums are added in block order. The partition depends only on
// `count`, so the result is the same for any number of threads.
constexpr int64_t kSumBlock = int64_t{1} << 13;

template <typename BlockSum>
inline double blocked_sum(int64_t count, BlockSum block_sum) {
  const int64_t blocks = (count + kSumBlock - 1) / kSumBlock;
  if (blocks <= 1) return count > 0 ? block_sum(int64_t{0}, count) : 0.0;
  std::vector<double> partial(static_cast<size_t>(blocks));
  parallel_ranges(blocks, count, [&](int64_t first, int64_t last) {
    for (int64_t b = first; b < last; ++b) {
      partial[b] = block_sum(b * kSumBlock, std::min(count, (b + 1) * kSumBlock));
    }
  });
  double total = 0.0;
  for (double p : partial) total += p;
  return total;
}
