// The GPU runs each index formula as one grid-stride kernel over the elements; host arrays of
// positions are copied to device memory that lives as long as the call. Index tensors already on
// the device are checked there (device/index_errors.h) and grouped there, never read back: the
// grouping is a stable radix sort of (target, position) pairs by target, 8 bits a pass, each pass
// three kernels over 256-element tiles (digit counts per tile, one exclusive scan of the counts,
// a stable scatter), then one thread per target finds where its run starts. Integer counts
// only, no atomics: the lists are the same on every run and the same as the host's.
#include "cuda/indexing.h"

#include <algorithm>

#include "cuda/block_reduce.h"
#include "cuda/launch_shapes.h"
#include "device/index_error_report.h"
#include "device/launch.h"
#include "device/memory.h"
#include "device/strided_gather.h"

namespace {

template <typename F>
__global__ void index_kernel(int64_t n, F f) {
  for (int64_t i = first_index(); i < n; i += grid_step()) f(i);
}

template <typename F>
__global__ void index_rows_kernel(int64_t n, int64_t length, F f) {
  for (int64_t i = first_index(); i < n; i += grid_step()) f(i / length, i % length);
}

struct CudaRunner {
  std::vector<TensorPtr> uploads;
  const int64_t* upload(const std::vector<int64_t>& v) {
    if (v.empty()) return nullptr;  // an owning tensor cannot be empty; nothing reads it then
    TensorPtr t = new_tensor({static_cast<int32_t>(v.size())}, "cuda", DType::int64);
    copy_to_device(t->data, v.data(), v.size() * sizeof(int64_t));
    uploads.push_back(t);
    return static_cast<const int64_t*>(t->data);
  }
  template <typename F>
  void operator()(int64_t n, const F& f) const {
    if (n == 0) return;  // a zero-block grid is not a valid launch
    launch_kernel(index_kernel<F>, dim3(capped_blocks_for(n)), dim3(kBlockThreads), 0, n, f);
    check_launch();
  }
  template <typename F>
  void rows(int64_t count, int64_t length, const F& f) const {
    const int64_t n = count * length;
    if (n == 0) return;
    launch_kernel(index_rows_kernel<F>, dim3(capped_blocks_for(n)), dim3(kBlockThreads), 0, n,
                  length, f);
    check_launch();
  }
};

constexpr IndexBackend<CudaRunner> gpu{"cuda"};

// rows[i] = index[i] as a row of a dimension of `size`, negative ones counted from the end when
// `wrap`; a bad one is recorded and becomes row 0, so later kernels read inside the tensor.
template <typename I>
struct CheckRows {
  const I* index;
  int64_t* rows;
  int64_t size;
  bool wrap;
  int dim;
  DeviceIndexError* error;
  __device__ void operator()(int64_t i) const {
    int64_t r = index[i];
    if (r >= size || r < (wrap ? -size : 0)) {
      report_bad_index(error, CheckedOp::index_select, dim, r, size);
      r = 0;
    } else if (r < 0) {
      r += size;
    }
    rows[i] = r;
  }
};

// out (n, classes) = float32 one-hot rows of the class indices; a bad index is recorded and
// leaves its row zero (it equals no column).
template <typename I>
struct OneHotRows {
  const I* index;
  float* out;
  int64_t classes;
  DeviceIndexError* error;
  __device__ void operator()(int64_t row, int64_t c) const {
    const int64_t k = index[row];
    if (c == 0 && (k < 0 || k >= classes)) {
      report_bad_index(error, CheckedOp::class_index, 0, k, classes);
    }
    out[row * classes + c] = k == c ? 1.0f : 0.0f;
  }
};

// positions[e] = the row-major position in the target (strides `target_stride`) of element e of
// the index (shape `index_shape`), its coordinate along `dim` replaced by index[e]: gather's
// source element. A bad index is recorded and read as 0.
template <typename I>
struct GatherPositions {
  const I* index;
  int64_t* positions;
  int rank, dim;
  int64_t size;  // of the target along dim
  int64_t index_shape[MAX_DIMS];
  int64_t target_stride[MAX_DIMS];
  DeviceIndexError* error;
  __device__ void operator()(int64_t e) const {
    int64_t v = index[e];
    if (v < 0 || v >= size) {
      report_bad_index(error, CheckedOp::gather, dim, v, size);
      v = 0;
    }
    int64_t position = 0, rest = e;
    for (int d = rank; d-- > 0;) {
      const int64_t c = rest % index_shape[d];
      rest /= index_shape[d];
      position += (d == dim ? v : c) * target_stride[d];
    }
    positions[e] = position;
  }
};

// One radix digit: 8 bits, 256 values, one per thread of a 256-thread tile.
constexpr int kDigitBits = 8;
constexpr int64_t kDigits = int64_t{1} << kDigitBits;
static_assert(kDigits == kBlockThreads, "a tile's thread t counts digit t");

// The digit of key i of tile b (-1 past the end) into the tile's shared slot of this thread.
__device__ int64_t* tile_digits(const int64_t* keys, int64_t n, int shift, int64_t b) {
  int64_t* digits = dynamic_shared_memory<int64_t>();
  const int64_t i = b * kBlockThreads + threadIdx.x;
  digits[threadIdx.x] = i < n ? (keys[i] >> shift) & (kDigits - 1) : -1;
  __syncthreads();
  return digits;
}

// counts[d * tiles + b] = how many keys of tile b have digit d (digit-major, so that one
// exclusive scan gives each (digit, tile) its first slot). Thread d counts digit d over the
// tile's 256 digits in shared memory: 256 shared reads per key, no atomics.
__global__ void radix_count_kernel(const int64_t* __restrict__ keys, int64_t n, int shift,
                                   int64_t* __restrict__ counts, int64_t tiles) {
  for (int64_t b = blockIdx.x; b < tiles; b += gridDim.x) {
    const int64_t* digits = tile_digits(keys, n, shift, b);
    int64_t c = 0;
    for (int k = 0; k < kBlockThreads; ++k) c += digits[k] == threadIdx.x;
    counts[threadIdx.x * tiles + b] = c;
    __syncthreads();  // the next tile overwrites the slots
  }
}

// v[0..total) := its exclusive prefix sums, by one block: thread t sums a contiguous chunk, thread
// 0 scans the 256 chunk sums, then every thread rewrites its chunk. Integer sums: exact.
__global__ void exclusive_scan_kernel(int64_t* __restrict__ v, int64_t total) {
  const int64_t chunk = (total + kBlockThreads - 1) / kBlockThreads;
  // Ternaries, not std::min: that is a host function to nvcc.
  const int64_t first = threadIdx.x * chunk;
  const int64_t begin = first < total ? first : total;
  const int64_t end = begin + chunk < total ? begin + chunk : total;
  int64_t* sums = dynamic_shared_memory<int64_t>();
  int64_t sum = 0;
  for (int64_t i = begin; i < end; ++i) sum += v[i];
  sums[threadIdx.x] = sum;
  __syncthreads();
  if (threadIdx.x == 0) {
    int64_t run = 0;
    for (int t = 0; t < kBlockThreads; ++t) {
      const int64_t s = sums[t];
      sums[t] = run;
      run += s;
    }
  }
  __syncthreads();
  int64_t run = sums[threadIdx.x];
  for (int64_t i = begin; i < end; ++i) {
    const int64_t s = v[i];
    v[i] = run;
    run += s;
  }
}

// Key i (and its value, or i itself when values is null) to the first slot of its (digit, tile)
// plus the number of keys before it in the tile with the same digit: stable, so the positions of
// one target stay increasing through every pass.
__global__ void radix_scatter_kernel(const int64_t* __restrict__ keys,
                                     const int64_t* __restrict__ values, int64_t n, int shift,
                                     const int64_t* __restrict__ firsts, int64_t tiles,
                                     int64_t* __restrict__ keys_out,
                                     int64_t* __restrict__ values_out) {
  for (int64_t b = blockIdx.x; b < tiles; b += gridDim.x) {
    const int64_t* digits = tile_digits(keys, n, shift, b);
    const int64_t d = digits[threadIdx.x];
    if (d >= 0) {
      int64_t rank = 0;
      for (unsigned k = 0; k < threadIdx.x; ++k) rank += digits[k] == d;
      const int64_t i = b * kBlockThreads + threadIdx.x, to = firsts[d * tiles + b] + rank;
      keys_out[to] = keys[i];
      values_out[to] = values ? values[i] : i;
    }
    __syncthreads();
  }
}

// starts[t] = how many of the sorted keys are below t, for t in [0, count]: the first slot of
// target t's run (empty runs start where the next one does).
__global__ void run_starts_kernel(const int64_t* __restrict__ sorted, int64_t n, int64_t count,
                                  int64_t* __restrict__ starts) {
  for (int64_t t = first_index(); t <= count; t += grid_step()) {
    int64_t lo = 0, hi = n;
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (sorted[mid] < t)
        lo = mid + 1;
      else
        hi = mid;
    }
    starts[t] = lo;
  }
}

// RowLists (index_kernels.h) of targets[0..n) over `count` targets, the device twin of
// group_by_target: starts (count + 1) and members (n), increasing within each target, so the
// sums over them add in the host's order. The targets are in range (checked when they were
// made). Scratch comes from the device pool.
void group_by_target_on_device(const int64_t* targets, int64_t n, int64_t count, int64_t* starts,
                               int64_t* members) {
  if (n == 0) {
    device_zero(starts, size_t(count + 1) * sizeof(int64_t));
    return;
  }
  int passes = 1;  // enough digits for count - 1; one pass at least, which also fills members
  while (passes * kDigitBits < 63 && ((count - 1) >> (passes * kDigitBits)) > 0) ++passes;
  const int64_t tiles = (n + kBlockThreads - 1) / kBlockThreads;
  const DeviceArray<int64_t> firsts = device_array<int64_t>(kDigits * tiles);
  const DeviceArray<int64_t> key_buffers[2] = {device_array<int64_t>(n), device_array<int64_t>(n)};
  const DeviceArray<int64_t> spare_values = device_array<int64_t>(n);
  // The values alternate so that the last pass writes into members.
  int64_t* value_buffers[2] = {members, spare_values.get()};
  const dim3 grid(static_cast<unsigned>(tiles < kMaxGridBlocks ? tiles : kMaxGridBlocks));
  const int64_t* keys = targets;
  const int64_t* values = nullptr;
  for (int pass = 0; pass < passes; ++pass) {
    const int shift = pass * kDigitBits;
    int64_t* keys_out = key_buffers[pass % 2].get();
    int64_t* values_out = value_buffers[(passes - 1 - pass) % 2];
    launch_kernel(radix_count_kernel, grid, dim3(kBlockThreads), kTreeSharedBytes<int64_t>, keys, n,
                  shift, firsts.get(), tiles);
    check_launch();
    launch_kernel(exclusive_scan_kernel, dim3(1), dim3(kBlockThreads), kTreeSharedBytes<int64_t>,
                  firsts.get(), kDigits * tiles);
    check_launch();
    launch_kernel(radix_scatter_kernel, grid, dim3(kBlockThreads), kTreeSharedBytes<int64_t>, keys,
                  values, n, shift, firsts.get(), tiles, keys_out, values_out);
    check_launch();
    keys = keys_out;
    values = values_out;
  }
  launch_kernel(run_starts_kernel, dim3(capped_blocks_for(count + 1)), dim3(kBlockThreads), 0, keys,
                n, count, starts);
  check_launch();
}

template <typename Fn>
decltype(auto) visit_index(const Tensor& index, Fn&& fn) {
  if (index.dtype == DType::int32) return fn(static_cast<const int32_t*>(index.data));
  return fn(static_cast<const int64_t*>(index.data));
}

}  // namespace

TensorPtr cuda_checked_rows(const Tensor& dense_index, int64_t size, bool wrap_negative,
                            int32_t dim) {
  TensorPtr rows = new_tensor({int32_t(dense_index.size)}, "cuda", DType::int64);
  DeviceIndexError* error = device_index_error_word();
  visit_index(dense_index, [&](auto index) {
    using I = std::remove_const_t<std::remove_pointer_t<decltype(index)>>;
    CudaRunner{}(dense_index.size, CheckRows<I>{index, static_cast<int64_t*>(rows->data), size,
                                                wrap_negative, dim, error});
  });
  return rows;
}

TensorPtr cuda_select_rows_at(const Tensor& dense, int32_t dim, const Tensor& rows) {
  Shape shape = dense.shape;
  shape[dim] = static_cast<int32_t>(rows.size);
  TensorPtr out = new_tensor(shape, "cuda", dense.dtype);
  const RowSplit parts = split_at(dense.shape, dim);
  const int64_t outer = parts.outer, axis = parts.axis, inner = parts.inner;
  visit_bits(dense.dtype, [&](auto zero) {
    using T = decltype(zero);
    CudaRunner{}.rows(
        outer * rows.size, inner,
        SelectRows<T>{static_cast<const T*>(dense.data), static_cast<const int64_t*>(rows.data),
                      static_cast<T*>(out->data), rows.size, axis, inner});
  });
  return out;
}

TensorPtr cuda_sum_rows_at(const Tensor& g, const Shape& source_shape, int32_t dim,
                           const Tensor& rows) {
  TensorPtr out = new_tensor(source_shape, "cuda", g.dtype);
  const RowSplit parts = split_at(source_shape, dim);
  const int64_t outer = parts.outer, axis = parts.axis, inner = parts.inner;
  TensorPtr starts = new_tensor({int32_t(axis + 1)}, "cuda", DType::int64);
  TensorPtr members = new_tensor({int32_t(rows.size)}, "cuda", DType::int64);
  group_by_target_on_device(static_cast<const int64_t*>(rows.data), rows.size, axis,
                            static_cast<int64_t*>(starts->data),
                            static_cast<int64_t*>(members->data));
  visit_dtype(AllTypes{}, g.dtype, {"index_select backward"}, [&](auto zero) {
    using T = decltype(zero);
    CudaRunner{}.rows(
        outer * axis, inner,
        SumSelectedRows<T>{static_cast<const T*>(g.data), static_cast<const int64_t*>(starts->data),
                           static_cast<const int64_t*>(members->data), static_cast<T*>(out->data),
                           rows.size, axis, inner});
  });
  return out;
}

TensorPtr cuda_gather_positions(const Tensor& dense_index, const Shape& target, int32_t dim) {
  const int rank = static_cast<int>(target.size());
  if (rank > MAX_DIMS) {
    throw std::runtime_error("gather(): at most " + std::to_string(MAX_DIMS) +
                             " dimensions on cuda, got " + std::to_string(rank));
  }
  TensorPtr positions = new_tensor({int32_t(dense_index.size)}, "cuda", DType::int64);
  DeviceIndexError* error = device_index_error_word();
  visit_index(dense_index, [&](auto index) {
    using I = std::remove_const_t<std::remove_pointer_t<decltype(index)>>;
    GatherPositions<I> f{
        index, static_cast<int64_t*>(positions->data), rank, dim, target[dim], {}, {}, error};
    int64_t stride = 1;
    for (int d = rank; d-- > 0;) {
      f.index_shape[d] = dense_index.shape[d];
      f.target_stride[d] = stride;
      stride *= target[d];
    }
    CudaRunner{}(dense_index.size, f);
  });
  return positions;
}

TensorPtr cuda_take_at(const Tensor& dense, const Tensor& positions, const Shape& shape) {
  TensorPtr out = new_tensor(shape, "cuda", dense.dtype);
  visit_bits(dense.dtype, [&](auto zero) {
    using T = decltype(zero);
    CudaRunner{}(out->size, TakeAt<T>{static_cast<const T*>(dense.data),
                                      static_cast<const int64_t*>(positions.data),
                                      static_cast<T*>(out->data)});
  });
  return out;
}

TensorPtr cuda_scatter_added_at(const Tensor& dense_g, const Shape& shape,
                                const Tensor& positions) {
  TensorPtr out = new_tensor(shape, "cuda", dense_g.dtype);
  device_zero(out->data, size_t(out->size) * dtype_size(out->dtype));
  TensorPtr starts = new_tensor({int32_t(out->size + 1)}, "cuda", DType::int64);
  TensorPtr members = new_tensor({int32_t(positions.size)}, "cuda", DType::int64);
  group_by_target_on_device(static_cast<const int64_t*>(positions.data), positions.size, out->size,
                            static_cast<int64_t*>(starts->data),
                            static_cast<int64_t*>(members->data));
  visit_dtype(AllTypes{}, dense_g.dtype, {"gather backward"}, [&](auto zero) {
    using T = decltype(zero);
    CudaRunner{}(
        out->size,
        AddListed<T>{static_cast<const T*>(dense_g.data), static_cast<const int64_t*>(starts->data),
                     static_cast<const int64_t*>(members->data), static_cast<T*>(out->data)});
  });
  return out;
}

TensorPtr cuda_one_hot(const Tensor& dense_index, int64_t classes) {
  TensorPtr out = new_tensor({int32_t(dense_index.size), int32_t(classes)}, "cuda");
  DeviceIndexError* error = device_index_error_word();
  visit_index(dense_index, [&](auto index) {
    using I = std::remove_const_t<std::remove_pointer_t<decltype(index)>>;
    CudaRunner{}.rows(dense_index.size, classes,
                      OneHotRows<I>{index, static_cast<float*>(out->data), classes, error});
  });
  return out;
}

TensorPtr cuda_take(const Tensor& src, const std::vector<int64_t>& offsets, const Shape& shape) {
  return gpu.take(src, offsets, shape);
}

void cuda_put(const Tensor& dst, const std::vector<int64_t>& offsets, const Tensor& dense) {
  gpu.put(dst, offsets, dense);
}

TensorPtr cuda_select_rows(const Tensor& dense, int32_t dim, const std::vector<int64_t>& index) {
  return gpu.select_rows(dense, dim, index);
}

TensorPtr cuda_sum_selected_rows(const Tensor& g, const Shape& source_shape, int32_t dim,
                                 const RowLists& lists) {
  return gpu.sum_selected_rows(g, source_shape, dim, lists);
}

void cuda_add_listed(const Tensor& dense_dst, const Tensor& dense_src, const RowLists& lists) {
  gpu.add_listed(dense_dst, dense_src, lists);
}

void cuda_copy_block(const Tensor& dst, int64_t offset, const Tensor& dense_src, int64_t length,
                     int64_t dst_row) {
  gpu.copy_block(dst, offset, dense_src, length, dst_row);
}

TensorPtr cuda_triangle(const Tensor& dense, int64_t diagonal, bool lower) {
  return gpu.triangle(dense, diagonal, lower);
}
