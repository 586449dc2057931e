// Splitting host loops across the host worker pool (tensor/thread_pool.h). Below kParallelWork
// elements of work the cost of handing pieces out exceeds the loop itself, and such loops run
// on the calling thread without touching the pool. Splitting never changes a result: every split
// loop writes disjoint outputs, and reductions combine partial results over a partition that
// does not depend on the number of threads or on which thread ran which piece.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tensor/thread_pool.h"

constexpr int64_t kParallelWork = int64_t{1} << 15;
// Several pieces per thread, so that a thread the scheduler delays leaves its share to the
// others; each piece at least this much work, so claiming one costs little beside it.
constexpr int64_t kPiecesPerThread = 4;
constexpr int64_t kPieceWork = int64_t{1} << 14;

inline bool worth_parallel(int64_t work) {
  return work >= kParallelWork;
}

// body(begin, end) over consecutive ranges that cover [0, count), run by the pool's threads when
// `work` (the elements the whole loop touches) is worth it, else a single call on this thread.
template <typename Body>
inline void parallel_ranges(int64_t count, int64_t work, Body body) {
  if (count <= 0) return;
  const int64_t pieces =
      count == 1 || !worth_parallel(work)
          ? 1
          : std::min({count, host_threads() * kPiecesPerThread, work / kPieceWork});
  if (pieces <= 1) {
    body(int64_t{0}, count);
    return;
  }
  struct Job {
    Body* body;
    int64_t count, pieces;
  } job{&body, count, pieces};
  run_pieces(
      pieces,
      [](void* context, int64_t piece) {
        const Job& j = *static_cast<const Job*>(context);
        (*j.body)(j.count * piece / j.pieces, j.count * (piece + 1) / j.pieces);
      },
      &job);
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
