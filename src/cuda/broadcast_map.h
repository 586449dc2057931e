// The GPU kernel of the elementwise maps with broadcasting (casts, comparisons, logic,
// selection): one thread per result element in a grid-stride loop, each operand read in place
// through its steps, so strided views need no copy first. The host twin is cpu/broadcast_map.h.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "cuda/launch_shapes.h"
#include "device/strided_gather.h"
#include "tensor/broadcast.h"
#include "tensor/checks.h"

constexpr int kMaxMapOperands = 3;

// The result shape and each operand's steps, passed by value as a kernel parameter.
struct MapLayout {
  int32_t shape[MAX_DIMS];
  int32_t steps[kMaxMapOperands][MAX_DIMS];
  int32_t ndim;
};

// Element offset of operand k for result element i.
__device__ inline int64_t map_offset(int64_t i, const MapLayout& layout, int k) {
  int64_t offset = 0;
  for (int d = layout.ndim - 1; d >= 0; --d) {
    offset += (i % layout.shape[d]) * int64_t{layout.steps[k][d]};
    i /= layout.shape[d];
  }
  return offset;
}

template <typename Out, typename F, size_t... K, typename... In>
__device__ inline void map_element(Out* out, int64_t i, const MapLayout& layout, const F& f,
                                   std::index_sequence<K...>, const In*... in) {
  out[i] = f(in[map_offset(i, layout, static_cast<int>(K))]...);
}

template <typename Out, typename F, typename... In>
__global__ void broadcast_map_kernel(Out* __restrict__ out, int n, MapLayout layout, F f,
                                     const In*... in) {
  for (int64_t i = first_index(); i < n; i += grid_step()) {
    map_element(out, i, layout, f, std::index_sequence_for<In...>{}, in...);
  }
}

// A new GPU tensor of Out over the broadcast of `operands` (of element types In..., which the
// caller's dispatch has established), filled by f. Throws when an operand is on the host, the
// shapes do not broadcast or the result has more than MAX_DIMS dimensions.
template <typename Out, typename... In, typename F, typename... Operands>
TensorPtr mapped_tensor_cuda(std::string_view operation, const F& f, const Operands&... operands) {
  static_assert(sizeof...(In) <= kMaxMapOperands);
  (require_cuda(*operands, operation), ...);
  const BroadcastOperands broadcast = broadcast_operands({operands.get()...}, operation);
  const int ndim = static_cast<int>(broadcast.shape.size());
  if (ndim > MAX_DIMS) {
    throw std::runtime_error(std::string(operation) + "(): tensor rank exceeds MAX_DIMS (" +
                             std::to_string(MAX_DIMS) + ")");
  }
  MapLayout layout{};
  layout.ndim = ndim;
  for (int d = 0; d < ndim; ++d) {
    layout.shape[d] = broadcast.shape[d];
    for (size_t k = 0; k < broadcast.steps.size(); ++k) layout.steps[k][d] = broadcast.steps[k][d];
  }
  TensorPtr out = new_tensor(broadcast.shape, "cuda", dtype_of<Out>);
  const int32_t n = out->size;
  if (n > 0) {
    launch_kernel(broadcast_map_kernel<Out, F, In...>, dim3(capped_blocks_for(n)),
                  dim3(kBlockThreads), 0, static_cast<Out*>(out->data), n, layout, f,
                  static_cast<const In*>(operands->data)...);
    check_launch();
  }
  return out;
}
