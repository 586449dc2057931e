// The host loop of the elementwise maps with broadcasting (arithmetic, unary maps over views,
// casts, comparisons, logic, selection): out = f(operands...) over the broadcast shape, each
// operand read in place through its steps, so any strides, negative ones included, need no copy
// first. Rows run in parallel; when an operand walks its rows with a long step and its columns
// with a short one (a transposed view), the last two dimensions go in square tiles instead, so
// that the lines a tile reads are reused by the tile's next rows before they leave the cache.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <tuple>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "tensor/broadcast.h"
#include "tensor/checks.h"
#include "tensor/interpreter_lock.h"
#include "tensor/parallel.h"
#include "tensor/strided.h"

namespace broadcast_map_detail {

// 32 x 32 floats: a tile of the result and of each operand stays within the first-level cache.
constexpr int64_t kTile = 32;

// Elements of a row per pass when a broadcast value is spread over a buffer.
constexpr int64_t kSpread = 64;

// A buffer for one spread value, left uninitialised (its used part is always written first).
template <typename T>
struct Spread {
  Spread() {}  // user-provided: a value-initialised tuple of these does not zero them
  T values[kSpread];
};

// dst[j] = f(in[j]...) for j in [0, length): the contiguous case, in a form the compiler
// vectorises.
template <typename Out, typename F, typename... In>
inline void map_dense(const F& f, Out* dst, int64_t length, const In*... in) {
  for (int64_t j = 0; j < length; ++j) dst[j] = f(in[j]...);
}

// dst[j] = f(in_k[base_k + j * step_k]...) for j in [0, length).
template <typename Out, typename F, size_t... K, typename... In>
inline void map_run(const F& f, Out* dst, int64_t length,
                    const std::array<int64_t, sizeof...(In)>& base,
                    const std::array<int64_t, sizeof...(In)>& step, std::index_sequence<K...>,
                    const In*... in) {
  if (((step[K] == 1) && ...)) {
    map_dense(f, dst, length, (in + base[K])...);
  } else if (((step[K] == 0 || step[K] == 1) && ...)) {
    // A value repeated along the row (a scalar, a broadcast column) is spread over a short
    // buffer, so that the row still goes through the vectorised loop.
    std::tuple<Spread<In>...> spread;
    const int64_t used = std::min(kSpread, length);
    ((step[K] == 0 ? (void)std::fill_n(std::get<K>(spread).values, used, in[base[K]]) : void()),
     ...);
    for (int64_t j = 0; j < length; j += kSpread) {
      map_dense(f, dst + j, std::min(kSpread, length - j),
                (step[K] == 0 ? static_cast<const In*>(std::get<K>(spread).values)
                              : in + base[K] + j)...);
    }
  } else {
    for (int64_t j = 0; j < length; ++j) dst[j] = f(in[base[K] + j * step[K]]...);
  }
}

// Whether the last two dimensions go in tiles: some operand steps further along a row than down
// a column, so a row-order walk would read a new cache line for nearly every element.
inline bool wants_tiles(const BroadcastOperands& layout) {
  const size_t n = layout.shape.size();
  if (n < 2 || layout.shape[n - 1] <= 1 || layout.shape[n - 2] <= 1) return false;
  for (const Shape& steps : layout.steps) {
    const int64_t along = std::llabs(steps[n - 1]), down = std::llabs(steps[n - 2]);
    if (along > 1 && down < along) return true;
  }
  return false;
}

template <typename Out, typename F, size_t... K, typename... In>
void map_rows(const F& f, Out* out, const BroadcastOperands& layout, std::index_sequence<K...> seq,
              const In*... in) {
  const Shape& shape = layout.shape;
  const int64_t length = shape.empty() ? 1 : shape.back();
  int64_t rows = 1;
  for (size_t d = 0; d + 1 < shape.size(); ++d) rows *= shape[d];
  const std::array<int64_t, sizeof...(In)> step{
      (shape.empty() ? int64_t{0} : int64_t{layout.steps[K].back()})...};
  parallel_ranges(rows, rows * length, [&](int64_t begin, int64_t end) {
    RowCursor<sizeof...(In)> cursor(shape, {&layout.steps[K]...}, begin);
    for (int64_t r = begin; r < end; ++r, cursor.next()) {
      map_run(f, out + r * length, length, cursor.offsets(), step, seq, in...);
    }
  });
}

// &kTypeTag<T> tells element types apart at run time.
template <typename T>
inline constexpr char kTypeTag = 0;

// One operand's part of a tile, row-major with rows kTile apart.
template <typename T>
struct Tile {
  alignas(64) T values[kTile * kTile];
};

// tile(ii, jj) = in[base + ii * down + jj * along], read down the columns: with a short `down`
// each line is used up before the next is loaded, so a power-of-two `along`, whose lines all fall
// in one cache set, does not evict them half-read.
template <typename T>
inline void stage(const T* in, int64_t base, int64_t down, int64_t along, int64_t height,
                  int64_t width, T* tile) {
  for (int64_t jj = 0; jj < width; ++jj) {
    for (int64_t ii = 0; ii < height; ++ii)
      tile[ii * kTile + jj] = in[base + ii * down + jj * along];
  }
}

#if defined(__SSE2__)
// float columns read four at a time and turned by a 4 x 4 register transpose: a transposed
// float32 view, the common case, then stages at about the speed of a copy.
inline void stage(const float* in, int64_t base, int64_t down, int64_t along, int64_t height,
                  int64_t width, float* tile) {
  if (down != 1) {
    stage<float>(in, base, down, along, height, width, tile);
    return;
  }
  const int64_t h4 = height & ~int64_t{3}, w4 = width & ~int64_t{3};
  for (int64_t jj = 0; jj < w4; jj += 4) {
    for (int64_t ii = 0; ii < h4; ii += 4) {
      const float* p = in + base + ii + jj * along;
      __m128 r0 = _mm_loadu_ps(p), r1 = _mm_loadu_ps(p + along);
      __m128 r2 = _mm_loadu_ps(p + 2 * along), r3 = _mm_loadu_ps(p + 3 * along);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      float* q = tile + ii * kTile + jj;
      _mm_storeu_ps(q, r0);
      _mm_storeu_ps(q + kTile, r1);
      _mm_storeu_ps(q + 2 * kTile, r2);
      _mm_storeu_ps(q + 3 * kTile, r3);
    }
    for (int64_t c = jj; c < jj + 4; ++c) {
      for (int64_t ii = h4; ii < height; ++ii) tile[ii * kTile + c] = in[base + ii + c * along];
    }
  }
  for (int64_t jj = w4; jj < width; ++jj) {
    for (int64_t ii = 0; ii < height; ++ii) tile[ii * kTile + jj] = in[base + ii + jj * along];
  }
}
#endif

// The tiled walk: the operands that step along a row by other than 0 or 1 are first staged in
// row-major tiles, then the result's rows of the tile are mapped from tiles and direct operands.
template <typename Out, typename F, size_t... K, typename... In>
void map_tiles(const F& f, Out* out, const BroadcastOperands& layout, std::index_sequence<K...> seq,
               const In*... in) {
  const Shape& shape = layout.shape;
  const size_t n = shape.size();
  const int64_t rows = shape[n - 2], cols = shape[n - 1];
  int64_t matrices = 1;
  for (size_t d = 0; d + 2 < n; ++d) matrices *= shape[d];
  const int64_t blocks = (rows + kTile - 1) / kTile;  // bands of kTile rows per matrix
  const std::array<int64_t, sizeof...(In)> down{int64_t{layout.steps[K][n - 2]}...};
  const std::array<int64_t, sizeof...(In)> along{int64_t{layout.steps[K][n - 1]}...};
  const std::array<bool, sizeof...(In)> staged{(along[K] != 0 && along[K] != 1)...};
  const std::array<int64_t, sizeof...(In)> step{(staged[K] ? int64_t{1} : along[K])...};
  // An operand that repeats an earlier one (x.T + x.T) reads that one's tile: one staging each.
  const std::array<const void*, sizeof...(In)> address{static_cast<const void*>(in)...};
  const std::array<const void*, sizeof...(In)> type{&kTypeTag<In>...};
  std::array<size_t, sizeof...(In)> source{K...};
  for (size_t k = 0; k < source.size(); ++k) {
    for (size_t j = 0; j < k && source[k] == k; ++j) {
      if (staged[j] && address[j] == address[k] && type[j] == type[k] &&
          layout.steps[j] == layout.steps[k]) {
        source[k] = j;
      }
    }
  }
  parallel_ranges(matrices * blocks, matrices * rows * cols, [&](int64_t begin, int64_t end) {
    std::tuple<Tile<In>...> tiles;
    const std::array<const void*, sizeof...(In)> tile_of{
        static_cast<const void*>(std::get<K>(tiles).values)...};
    for (int64_t u = begin; u < end; ++u) {
      const int64_t m = u / blocks, i0 = u % blocks * kTile, height = std::min(rows - i0, kTile);
      const std::array<int64_t, sizeof...(In)> corner{
          (leading_offset(shape, layout.steps[K], n - 2, m) + i0 * down[K])...};
      for (int64_t j0 = 0; j0 < cols; j0 += kTile) {
        const int64_t width = std::min(kTile, cols - j0);
        ((staged[K] && source[K] == K ? stage(in, corner[K] + j0 * along[K], down[K], along[K],
                                              height, width, std::get<K>(tiles).values)
                                      : void()),
         ...);
        for (int64_t ii = 0; ii < height; ++ii) {
          const std::array<int64_t, sizeof...(In)> base{
              (staged[K] ? ii * kTile : corner[K] + ii * down[K] + j0 * along[K])...};
          map_run(f, out + (m * rows + i0 + ii) * cols + j0, width, base, step, seq,
                  (staged[K] ? static_cast<const In*>(tile_of[source[K]]) : in)...);
        }
      }
    }
  });
}

}  // namespace broadcast_map_detail

// out (row-major over layout.shape) = f(in...) with in[k] read through layout.steps[k].
template <typename Out, typename F, typename... In>
void broadcast_map_cpu(const F& f, Out* out, const BroadcastOperands& layout, const In*... in) {
  int64_t count = 1;
  for (int64_t d : layout.shape) count *= d;
  if (count == 0) return;
  const WithoutInterpreterLock unlocked(count);
  const auto seq = std::index_sequence_for<In...>{};
  if (broadcast_map_detail::wants_tiles(layout)) {
    broadcast_map_detail::map_tiles(f, out, layout, seq, in...);
  } else {
    broadcast_map_detail::map_rows(f, out, layout, seq, in...);
  }
}

// A new host tensor of Out over the broadcast of `operands` (of element types In..., which the
// caller's dispatch has established), filled by f. Throws when an operand is on the GPU or the
// shapes do not broadcast.
template <typename Out, typename... In, typename F, typename... Operands>
TensorPtr mapped_tensor_cpu(std::string_view operation, const F& f, const Operands&... operands) {
  (require_host(*operands, operation), ...);
  const BroadcastOperands layout = broadcast_operands({operands.get()...}, operation);
  TensorPtr out = new_tensor(layout.shape, "cpu", dtype_of<Out>);
  broadcast_map_cpu(f, static_cast<Out*>(out->data), layout,
                    static_cast<const In*>(operands->data)...);
  return out;
}
