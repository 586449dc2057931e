// permute, unsqueeze, squeeze, expand and narrow: new shapes and strides over the same memory.
#include "tensor/shape_views.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

std::string rank_text(size_t rank) {
  return std::to_string(rank);
}

}  // namespace

// Turns dim into an index in [0, rank) by adding rank to a negative value, so -1 with rank 3 gives
// 2. The int64 arithmetic keeps dim + n from overflowing, and with rank 0 every dim throws.
int32_t resolve_dim(int32_t dim, size_t rank, const char* operation) {
  const int64_t n = static_cast<int64_t>(rank);
  const int64_t resolved = dim < 0 ? dim + n : dim;
  if (resolved < 0 || resolved >= n) {
    throw std::out_of_range(std::string(operation) + "(): dimension " + std::to_string(dim) +
                            " out of range for a tensor of " + rank_text(rank) + " dimensions");
  }
  return static_cast<int32_t>(resolved);
}

// Output dimension i takes the size and stride of input dimension dims[i], and the view starts at
// offset 0. For example, dims {1, 0} on shape (2, 3) with strides (3, 1) gives shape (3, 2) with
// strides (1, 3).
TensorPtr permute(const TensorPtr& t, const std::vector<int32_t>& dims) {
  const size_t rank = t->shape.size();
  if (dims.size() != rank) {
    throw std::invalid_argument("permute(): got " + std::to_string(dims.size()) +
                                " dimensions for a tensor of " + rank_text(rank));
  }
  Shape shape(rank), strides(rank);
  std::vector<bool> seen(rank, false);
  // The count check makes dims exactly rank long, so rejecting repeats here means each input
  // dimension is used exactly once.
  for (size_t i = 0; i < rank; ++i) {
    const int32_t d = resolve_dim(dims[i], rank, "permute");
    if (seen[d]) throw std::invalid_argument("permute(): dimension repeated in the order");
    seen[d] = true;
    shape[i] = t->shape[d];
    strides[i] = t->strides[d];
  }
  return make_view(t, 0, shape, strides);
}

TensorPtr unsqueeze(const TensorPtr& t, int32_t dim) {
  const size_t rank = t->shape.size();
  // Resolved against rank + 1, so dim may equal rank and append a dimension after the last one.
  const int32_t d = resolve_dim(dim, rank + 1, "unsqueeze");
  Shape shape = t->shape, strides = t->strides;
  // Any stride serves a dimension of length 1; this one keeps a contiguous tensor contiguous.
  const int64_t stride = size_t(d) < rank ? int64_t{shape[d]} * strides[d] : 1;
  shape.insert(shape.begin() + d, 1);
  // Strides are int32, so the value is clamped to INT32_MAX. It is never used to step, because the
  // new dimension has length 1.
  strides.insert(strides.begin() + d, static_cast<int32_t>(std::min<int64_t>(stride, INT32_MAX)));
  return make_view(t, 0, shape, strides);
}

TensorPtr squeeze(const TensorPtr& t, std::optional<int32_t> dim) {
  const size_t rank = t->shape.size();
  std::optional<int32_t> only;
  // A 0-d tensor accepts dim 0 or -1, as a tensor of one dimension would.
  if (dim) only = rank == 0 ? resolve_dim(*dim, 1, "squeeze") : resolve_dim(*dim, rank, "squeeze");
  Shape shape, strides;
  for (size_t d = 0; d < rank; ++d) {
    // When dim names a dimension whose length is not 1, nothing is dropped and the result is a new
    // view of the same shape.
    const bool drop = t->shape[d] == 1 && (!only || *only == int32_t(d));
    if (drop) continue;
    shape.push_back(t->shape[d]);
    strides.push_back(t->strides[d]);
  }
  return make_view(t, 0, shape, strides);
}

TensorPtr expand(const TensorPtr& t, const Shape& sizes) {
  const size_t rank = t->shape.size();
  if (sizes.size() < rank) {
    throw std::invalid_argument("expand(): the number of sizes (" + std::to_string(sizes.size()) +
                                ") must be at least the tensor's " + rank_text(rank) +
                                " dimensions");
  }
  const size_t added = sizes.size() - rank;
  Shape shape(sizes.size()), strides(sizes.size());
  int64_t count = 1;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const int32_t want = sizes[i];
    // A new leading dimension has no memory behind it, so stride 0 repeats the whole tensor; a
    // size of 0 is accepted and makes the view empty.
    if (i < added) {
      if (want < 0) {
        throw std::invalid_argument("expand(): -1 is not allowed for a new leading dimension");
      }
      shape[i] = want;
      strides[i] = 0;
    } else {
      const int32_t have = t->shape[i - added];
      if (want == -1 || want == have) {
        shape[i] = have;
        strides[i] = t->strides[i - added];
      } else if (have == 1 && want >= 0) {
        shape[i] = want;
        strides[i] = 0;
      } else {
        throw std::invalid_argument("expand(): size " + std::to_string(want) +
                                    " does not match the existing size " + std::to_string(have) +
                                    " at dimension " + std::to_string(i) +
                                    " (only length-1 dimensions can be expanded)");
      }
    }
    // Tensor sizes are int32, so the running product is capped. For example, sizes (65536, 65536)
    // reach 2^32 at the second dimension and throw.
    count *= shape[i];
    if (count > INT32_MAX) {
      throw std::invalid_argument("expand(): " + shape_text(sizes) +
                                  " holds more than 2147483647 elements");
    }
  }
  return make_view(t, 0, shape, strides);
}

TensorPtr narrow(const TensorPtr& t, int32_t dim, int64_t start, int64_t length) {
  if (t->shape.empty()) throw std::invalid_argument("narrow(): cannot narrow a 0-d tensor");
  const int32_t d = resolve_dim(dim, t->shape.size(), "narrow");
  const int64_t size = t->shape[d];
  // A negative start counts from the end, so -1 on length 5 gives 4. A start equal to the length
  // is accepted, but then only a length of 0 passes the next check.
  if (start < 0) start += size;
  if (start < 0 || start > size) {
    throw std::out_of_range("narrow(): start " + std::to_string(start) +
                            " out of range for dimension " + std::to_string(d) + " of length " +
                            std::to_string(size));
  }
  if (length < 0 || start + length > size) {
    throw std::out_of_range("narrow(): start (" + std::to_string(start) + ") + length (" +
                            std::to_string(length) + ") exceeds dimension " + std::to_string(d) +
                            " of length " + std::to_string(size));
  }
  Shape shape = t->shape;
  shape[d] = static_cast<int32_t>(length);
  // The offset is start * stride in elements, and the strides stay unchanged; start 2 along a
  // stride of 3 begins 6 elements in.
  return make_view(t, static_cast<int32_t>(start * t->strides[d]), shape, t->strides);
}
