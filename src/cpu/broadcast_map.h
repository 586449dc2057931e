// The host loop of the elementwise maps with broadcasting (casts, comparisons, logic, selection):
// out = f(operands...) over the broadcast shape, each operand read in place through its steps,
// so any strides, negative ones included, need no copy first. Rows run in parallel.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "tensor/broadcast.h"
#include "tensor/checks.h"
#include "tensor/interpreter_lock.h"
#include "tensor/parallel.h"
#include "tensor/strided.h"

namespace broadcast_map_detail {

template <typename Out, typename F, size_t... K, typename... In>
void map_row(const F& f, Out* dst, int64_t length, int64_t r, const BroadcastOperands& layout,
             std::index_sequence<K...>, const In*... in) {
  const Shape& shape = layout.shape;
  const std::array<int64_t, sizeof...(In)> base{row_offset(shape, layout.steps[K], r)...};
  const std::array<int64_t, sizeof...(In)> step{
      (shape.empty() ? int64_t{0} : int64_t{layout.steps[K].back()})...};
  for (int64_t j = 0; j < length; ++j) dst[j] = f(in[base[K] + j * step[K]]...);
}

}  // namespace broadcast_map_detail

// out (row-major over layout.shape) = f(in...) with in[k] read through layout.steps[k].
template <typename Out, typename F, typename... In>
void broadcast_map_cpu(const F& f, Out* out, const BroadcastOperands& layout, const In*... in) {
  const Shape& shape = layout.shape;
  const int64_t length = shape.empty() ? 1 : shape.back();
  int64_t rows = 1;
  for (size_t d = 0; d + 1 < shape.size(); ++d) rows *= shape[d];
  if (length == 0 || rows == 0) return;
  const WithoutInterpreterLock unlocked(rows * length);
  parallel_ranges(rows, rows * length, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      broadcast_map_detail::map_row(f, out + r * length, length, r, layout,
                                    std::index_sequence_for<In...>{}, in...);
    }
  });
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
