// The pointwise kernels of the elementwise, unary and scalar families, one template per launch
// shape: out[i] = f(in[i]...) for an element functor f of tensor/element_ops.h and one or two
// inputs of out's element type. The launchers below pick the grid of each shape and take the
// scalar kernel alone when an operand cannot be read in 16-byte units.
//
// Loop indices are 64-bit: a grid-stride step added to an index near the top of the 32-bit range
// would otherwise wrap negative and pass the bound test.
#pragma once

#include <cstdint>

#include "cuda/launch_shapes.h"

// f applied lane by lane to one 16-byte vector of each input; lanes are read as T (int64 lanes
// are long long in the vector type).
template <typename T, typename F, typename... V>
__device__ inline typename Vector<T>::type map_lanes(const F& f, const V&... v) {
  if constexpr (Vector<T>::width == 4) {
    return {f(static_cast<T>(v.x)...), f(static_cast<T>(v.y)...), f(static_cast<T>(v.z)...),
            f(static_cast<T>(v.w)...)};
  } else {
    return {f(static_cast<T>(v.x)...), f(static_cast<T>(v.y)...)};
  }
}

// Grid-stride walk over elements [start, n), starting at start + this thread's first index.
template <typename T, typename F, typename... In>
__device__ inline void scalar_loop(int64_t start, T* out, int64_t n, const F& f, const In*... in) {
  for (int64_t i = start + first_index(); i < n; i += grid_step()) out[i] = f(__ldg(in + i)...);
}

// Grid-stride walk over nvec 16-byte vectors.
template <typename T, typename F, typename... In>
__device__ inline void vector_loop(typename Vector<T>::type* out, int64_t nvec, const F& f,
                                   const typename Vector<In>::type*... in) {
  for (int64_t v = first_index(); v < nvec; v += grid_step()) {
    out[v] = map_lanes<T>(f, __ldg(in + v)...);
  }
}

// The scalar kernel: plain launches and the tail of split vector launches.
template <typename T, typename F, typename... In>
__global__ void pointwise_scalar_kernel(T* __restrict__ out, int n, F f, const In*... in) {
  scalar_loop(0, out, n, f, in...);
}

// The vector kernel of split vector launches, over nvec vectors.
template <typename T, typename F, typename... In>
__global__ void pointwise_vector_kernel(typename Vector<T>::type* __restrict__ out, int nvec, F f,
                                        const typename Vector<In>::type*... in) {
  vector_loop<T, F, In...>(out, nvec, f, in...);
}

// The fused vector kernel: the n / W vectors, then the tail in the same launch.
template <typename T, typename F, typename... In>
__global__ void pointwise_fused_kernel(T* __restrict__ out, int n, F f, const In*... in) {
  using V = typename Vector<T>::type;
  constexpr int W = Vector<T>::width;
  const int nvec = n / W;
  vector_loop<T, F, In...>(reinterpret_cast<V*>(out), nvec, f,
                           reinterpret_cast<const typename Vector<In>::type*>(in)...);
  scalar_loop(int64_t{nvec} * W, out, n, f, in...);
}

template <typename... P>
inline bool all_aligned16(const P*... ptrs) {
  return (aligned16(ptrs) && ...);
}

// Plain launch: one element per grid-stride step over n elements.
template <typename T, typename F, typename... In>
void launch_pointwise_plain(T* out, int32_t n, F f, const In*... in) {
  if (n == 0) return;  // a zero-block grid is not a valid launch
  launch_kernel(pointwise_scalar_kernel<T, F, In...>, dim3(capped_blocks_for(n)),
                dim3(kBlockThreads), 0, out, n, f, in...);
}

// Split vector launch: the vector kernel over n / W vectors (grid-stride, capped grid), then one
// block of the scalar kernel for the remainder; the scalar kernel alone as a plain launch when
// n < W or an address is not 16-byte aligned.
template <typename T, typename F, typename... In>
void launch_pointwise_split(T* out, int32_t n, F f, const In*... in) {
  using V = typename Vector<T>::type;
  constexpr int W = Vector<T>::width;
  if (n < W || !all_aligned16(out, in...)) {
    launch_pointwise_plain(out, n, f, in...);
    return;
  }
  const int32_t nvec = n / W;
  launch_kernel(pointwise_vector_kernel<T, F, In...>, dim3(capped_blocks_for(nvec)),
                dim3(kBlockThreads), 0, reinterpret_cast<V*>(out), nvec, f,
                reinterpret_cast<const typename Vector<In>::type*>(in)...);
  const int32_t done = nvec * W;
  // The remainder (fewer than W elements) fits one block.
  if (done < n) {
    launch_kernel(pointwise_scalar_kernel<T, F, In...>, dim3(1), dim3(kBlockThreads), 0, out + done,
                  n - done, f, (in + done)...);
  }
}

// Fused vector launch with `grid` blocks (each family states its grid). A misaligned operand (a
// contiguous view starting mid-vector) would fault on a 16-byte access, so it takes the plain
// launch of the scalar kernel instead.
template <typename T, typename F, typename... In>
void launch_pointwise_fused(int grid, T* out, int32_t n, F f, const In*... in) {
  if (!all_aligned16(out, in...)) {
    launch_pointwise_plain(out, n, f, in...);
    return;
  }
  launch_kernel(pointwise_fused_kernel<T, F, In...>, dim3(grid), dim3(kBlockThreads), 0, out, n, f,
                in...);
}

// The grid of the float32 fused launches of two-operand and scalar arithmetic: one thread per
// vector, at least one block (so a tensor shorter than a vector is covered by the tail loop).
inline int fused_vector_grid(int32_t n) {
  const int blocks = capped_blocks_for(n / Vector<float>::width);
  return blocks > 0 ? blocks : 1;
}
