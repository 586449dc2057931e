// copy_, contiguous and to_device. Strided data crosses between host and GPU as one transfer of
// the span it occupies, gathered or scattered on the host, which gives the same elements as an
// element-by-element walk at a fraction of the transfers; a strided float32 GPU destination is
// written by one kernel from row-major device memory.
#include "tensor/copy.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "device/memory.h"
#include "device/strided_gather.h"
#include "tensor/interpreter_lock.h"
#include "tensor/strided.h"

namespace {

size_t byte_count(const Tensor& t) {
  return dtype_size(t.dtype) * static_cast<size_t>(t.size);
}

// gather_strided over raw element bits of 1, 4 or 8 bytes.
void gather_elements(const void* src, const Tensor& layout, void* dst) {
  const WithoutInterpreterLock unlocked(layout.size);
  if (dtype_size(layout.dtype) == 1) {
    gather_strided(static_cast<const uint8_t*>(src), layout.shape, layout.strides,
                   static_cast<uint8_t*>(dst));
  } else if (dtype_size(layout.dtype) == 4) {
    gather_strided(static_cast<const uint32_t*>(src), layout.shape, layout.strides,
                   static_cast<uint32_t*>(dst));
  } else {
    gather_strided(static_cast<const uint64_t*>(src), layout.shape, layout.strides,
                   static_cast<uint64_t*>(dst));
  }
}

// Moves `bytes` between two places, each on the host or the GPU.
void transfer(void* dst, bool dst_cuda, const void* src, bool src_cuda, size_t bytes) {
  const WithoutInterpreterLock unlocked(static_cast<int64_t>(bytes / sizeof(float)));
  if (dst_cuda && src_cuda) {
    copy_on_device(dst, src, bytes);
  } else if (dst_cuda) {
    copy_to_device(dst, src, bytes);
  } else if (src_cuda) {
    copy_to_host(dst, src, bytes);
  } else {
    std::memmove(dst, src, bytes);
  }
}

// The float32 GPU layout of `t` gathered into row-major device memory at dst.
void gather_on_device(const Tensor& t, void* dst) {
  strided_gather(static_cast<const float*>(t.data), static_cast<float*>(dst), t.shape.data(),
                 t.strides.data(), static_cast<int>(t.shape.size()), t.size);
}

// Row-major float32 device memory at src written through the layout of `t` (a GPU tensor).
void scatter_on_device(const void* src, const Tensor& t) {
  strided_scatter(static_cast<const float*>(src), static_cast<float*>(t.data), t.shape.data(),
                  t.strides.data(), static_cast<int>(t.shape.size()), t.size);
}

// Whether the layout reaches each element at an address of its own, so that one thread per
// element may write it: ordered by stride magnitude, each dimension of two or more steps past
// everything the smaller ones span. Sufficient, not necessary; a layout it refuses is written in
// order instead.
bool distinct_addresses(const Tensor& t) {
  std::vector<std::pair<int64_t, int64_t>> dims;  // |stride|, size
  for (size_t d = 0; d < t.shape.size(); ++d) {
    if (t.shape[d] > 1) dims.emplace_back(std::abs(int64_t{t.strides[d]}), t.shape[d]);
  }
  std::sort(dims.begin(), dims.end());
  int64_t span = 0;
  for (const auto& [stride, size] : dims) {
    if (stride <= span) return false;
    span += stride * (size - 1);
  }
  return true;
}

}  // namespace

void gather_to_host(const Tensor& t, void* out) {
  if (t.size == 0) return;
  if (!t.is_cuda()) {
    gather_elements(t.data, t, out);
    return;
  }
  const size_t element = dtype_size(t.dtype);
  if (t.is_contiguous()) {
    copy_to_host(out, t.data, element * static_cast<size_t>(t.size));
    return;
  }
  // Negative strides reach below `data`: copy from the lowest reachable element to the highest.
  const OffsetSpan span = reachable_span(t.shape, t.strides);
  std::vector<char> staging(element * static_cast<size_t>(span.highest - span.lowest + 1));
  copy_to_host(staging.data(), static_cast<const char*>(t.data) + span.lowest * int64_t(element),
               staging.size());
  gather_elements(staging.data() - span.lowest * int64_t(element), t, out);
}

void copy_(Tensor& dst, const Tensor& src) {
  if (dst.shape != src.shape) throw std::invalid_argument("copy_(): shape mismatch");
  if (dst.dtype != src.dtype) {
    throw std::invalid_argument(std::string("copy_(): dtype mismatch (") + dtype_name(dst.dtype) +
                                " vs " + dtype_name(src.dtype) + ")");
  }
  const bool bulk = dst.is_contiguous() && src.is_contiguous() && dst.device == src.device;
  if (!bulk && !is_float32(dst.dtype)) {
    throw std::runtime_error(std::string("copy_() between non-contiguous tensors is not yet "
                                         "supported for dtype '") +
                             dtype_name(dst.dtype) +
                             "'. Call .contiguous() on both tensors first.");
  }
  if (dst.size == 0) return;
  // One device transfer or gather that reads and writes the same memory would overwrite elements
  // before reading them (an overlapping cudaMemcpy is undefined), so such a source is first
  // copied aside. The host paths need no copy: memmove, or a gather into a buffer first.
  const bool same_elements = dst.data == src.data && dst.strides == src.strides;
  if (dst.is_cuda() && src.is_cuda() && !same_elements && shares_storage(dst, src)) {
    TensorPtr aside = new_tensor(src.shape, "cuda", src.dtype);
    src.is_contiguous() ? copy_on_device(aside->data, src.data, byte_count(src))
                        : gather_on_device(src, aside->data);
    copy_(dst, *aside);
    return;
  }
  if (bulk) {
    transfer(dst.data, dst.is_cuda(), src.data, src.is_cuda(), byte_count(src));
    return;
  }
  if (dst.is_cuda() && src.is_cuda() && dst.is_contiguous()) {
    gather_on_device(src, dst.data);
    return;
  }
  if (dst.is_cuda() && src.is_cuda() && distinct_addresses(dst)) {
    if (src.is_contiguous()) {
      scatter_on_device(src.data, dst);
    } else {
      const TensorPtr dense = new_tensor(src.shape, "cuda");
      gather_on_device(src, dense->data);
      scatter_on_device(dense->data, dst);
    }
    return;
  }
  if (!dst.is_cuda() && !src.is_cuda() && src.is_contiguous() && !shares_storage(dst, src)) {
    // Row-major host values go straight into place: no staging copy.
    const WithoutInterpreterLock unlocked(dst.size);
    scatter_strided(static_cast<const float*>(src.data), dst.shape, dst.strides,
                    static_cast<float*>(dst.data));
    return;
  }
  std::vector<float> values(static_cast<size_t>(src.size));
  gather_to_host(src, values.data());
  if (dst.is_contiguous()) {
    transfer(dst.data, dst.is_cuda(), values.data(), false, byte_count(dst));
  } else if (!dst.is_cuda()) {
    const WithoutInterpreterLock unlocked(dst.size);
    scatter_strided(values.data(), dst.shape, dst.strides, static_cast<float*>(dst.data));
  } else if (distinct_addresses(dst)) {
    // One transfer of the values, then one kernel writes them through dst's strides (its span may
    // hold memory that is not its own, so the span is not written whole).
    const TensorPtr dense = new_tensor(dst.shape, "cuda");
    copy_to_device(dense->data, values.data(), byte_count(dst));
    scatter_on_device(dense->data, dst);
  } else {
    // A layout that reaches an element twice: one 4-byte write per element in row-major order,
    // so the last one wins as on the host.
    auto* base = static_cast<float*>(dst.data);
    for_each_row(dst.shape, dst.strides, [&](int64_t r, int64_t offset, RowLayout row) {
      for (int32_t j = 0; j < row.length; ++j) {
        copy_to_device(base + offset + int64_t{j} * row.stride, &values[r * row.length + j],
                       sizeof(float));
      }
    });
  }
}

TensorPtr contiguous(const TensorPtr& t) {
  if (t->is_contiguous()) return t;
  TensorPtr out = new_tensor(t->shape, t->device, t->dtype);
  if (!t->is_cuda()) {
    gather_elements(t->data, *t, out->data);
  } else if (is_float32(t->dtype)) {
    gather_on_device(*t, out->data);
  } else {
    std::vector<char> values(byte_count(*t));
    gather_to_host(*t, values.data());
    copy_to_device(out->data, values.data(), values.size());
  }
  return out;
}

TensorPtr to_device(const TensorPtr& t, const std::string& device) {
  if (device == t->device) return t;
  if (!t->is_contiguous()) require_float32(t->dtype, "to_device (on a non-contiguous tensor)");
  TensorPtr out = new_tensor(t->shape, device, t->dtype);
  const bool target_cuda = out->is_cuda();
  if (t->is_contiguous()) {
    transfer(out->data, target_cuda, t->data, t->is_cuda(), byte_count(*t));
  } else if (!target_cuda) {
    gather_to_host(*t, out->data);
  } else {
    std::vector<float> values(static_cast<size_t>(t->size));
    gather_to_host(*t, values.data());
    copy_to_device(out->data, values.data(), byte_count(*t));
  }
  return out;
}
