// The host runs each index formula as a loop over the elements, split across threads.
#include "cpu/indexing.h"

#include "tensor/parallel.h"

namespace {

// The runner that IndexBackend drives. upload hands back the vector's own storage without copying,
// so the vector must stay alive while the kernel reads it.
struct HostRunner {
  const int64_t* upload(const std::vector<int64_t>& v) { return v.data(); }
  template <typename F>
  void operator()(int64_t n, const F& f) const {
    // The element count is both the number of work items and the cost estimate.
    parallel_ranges(n, n, [&](int64_t begin, int64_t end) {
      for (int64_t i = begin; i < end; ++i) f(i);
    });
  }
  template <typename F>
  void rows(int64_t count, int64_t length, const F& f) const {
    // Rows are split across threads with cost count * length. Each row's columns run in order on
    // one thread.
    parallel_ranges(count, count * length, [&](int64_t begin, int64_t end) {
      for (int64_t r = begin; r < end; ++r) {
        for (int64_t j = 0; j < length; ++j) f(r, j);
      }
    });
  }
};

// The single backend instance that every entry below forwards to.
constexpr IndexBackend<HostRunner> host{"cpu"};

}  // namespace

TensorPtr take_cpu(const Tensor& src, const std::vector<int64_t>& offsets, const Shape& shape) {
  return host.take(src, offsets, shape);
}

void put_cpu(const Tensor& dst, const std::vector<int64_t>& offsets, const Tensor& dense) {
  host.put(dst, offsets, dense);
}

TensorPtr select_rows_cpu(const Tensor& dense, int32_t dim, const std::vector<int64_t>& index) {
  return host.select_rows(dense, dim, index);
}

TensorPtr sum_selected_rows_cpu(const Tensor& g, const Shape& source_shape, int32_t dim,
                                const RowLists& lists) {
  return host.sum_selected_rows(g, source_shape, dim, lists);
}

void add_listed_cpu(const Tensor& dense_dst, const Tensor& dense_src, const RowLists& lists) {
  host.add_listed(dense_dst, dense_src, lists);
}

void copy_block_cpu(const Tensor& dst, int64_t offset, const Tensor& dense_src, int64_t length,
                    int64_t dst_row) {
  host.copy_block(dst, offset, dense_src, length, dst_row);
}

TensorPtr triangle_cpu(const Tensor& dense, int64_t diagonal, bool lower) {
  return host.triangle(dense, diagonal, lower);
}
