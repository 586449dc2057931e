// The GPU runs each index formula as one grid-stride kernel over the elements; host arrays of
// positions are copied to device memory that lives as long as the call.
#include "cuda/indexing.h"

#include "cuda/launch_shapes.h"
#include "device/launch.h"
#include "device/memory.h"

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

}  // namespace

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
