// transpose, view, reshape, detach and len.
#include "tensor/views.h"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "tensor/copy.h"

namespace {

// Maps a negative dim to ndim + dim. It widens to 64 bits before adding, so the sum cannot
// overflow. For a 3-d tensor, -1 becomes 2, while 3 and -4 throw. A 0-d tensor has no valid dim at
// all.
int32_t resolve_transpose_dim(int32_t dim, size_t ndim) {
  int64_t resolved = dim < 0 ? int64_t{dim} + int64_t(ndim) : dim;
  if (resolved < 0 || resolved >= int64_t(ndim))
    throw std::out_of_range("transpose dim out of range");
  return static_cast<int32_t>(resolved);
}

}  // namespace

// Swaps two entries of both shape and strides and wraps t's memory at offset 0, so no element
// moves. Equal dims give a view with t's own layout.
TensorPtr transpose(const TensorPtr& t, int32_t dim0, int32_t dim1) {
  int32_t d0 = resolve_transpose_dim(dim0, t->shape.size());
  int32_t d1 = resolve_transpose_dim(dim1, t->shape.size());
  Shape shape = t->shape, strides = t->strides;
  std::swap(shape[d0], shape[d1]);
  std::swap(strides[d0], strides[d1]);
  return make_view(t, 0, shape, strides);
}

// Reverses shape and strides together. A {2, 3, 4} tensor with strides {12, 4, 1} becomes shape
// {4, 3, 2} with strides {1, 4, 12}.
TensorPtr transpose_all(const TensorPtr& t) {
  return make_view(t, 0, Shape(t->shape.rbegin(), t->shape.rend()),
                   Shape(t->strides.rbegin(), t->strides.rend()));
}

// A tensor with fewer than two dimensions throws out_of_range through resolve_transpose_dim. One
// with more than two has only its first two swapped.
TensorPtr transpose2d(const TensorPtr& t) {
  return transpose(t, 0, 1);
}

TensorPtr view(const TensorPtr& t, Shape new_shape) {
  int64_t product = 1;
  int inferred = -1;
  for (size_t i = 0; i < new_shape.size(); ++i) {
    if (new_shape[i] == -1) {
      if (inferred >= 0) {
        throw std::invalid_argument("Only one dimension can be inferred (-1) in view()");
      }
      inferred = static_cast<int>(i);
    } else if (new_shape[i] <= 0) {
      throw std::invalid_argument("view() dimensions must be positive (or -1 to infer)");
    } else {
      // A product beyond 64 bits can only mismatch; it saturates instead of wrapping.
      if (__builtin_mul_overflow(product, int64_t{new_shape[i]}, &product)) product = INT64_MAX;
    }
  }
  // Example: 12 elements with shape {-1, 4} give product 4. 12 % 4 is 0, so the -1 becomes 3. A
  // saturated product leaves a nonzero size with a remainder, so that shape throws here.
  if (inferred >= 0) {
    if (t->size % product != 0) {
      throw std::invalid_argument("view(): inferred dimension does not evenly divide total size");
    }
    // An empty tensor infers 0 whatever the other sizes are; beyond 2^31 - 1 elements in those,
    // its strides (products of sizes) could not be 32-bit.
    if (product > INT32_MAX) {
      throw std::invalid_argument("view(): the dimensions of " + shape_text(new_shape) +
                                  " other than the inferred one hold more than 2147483647 "
                                  "elements");
    }
    new_shape[inferred] = static_cast<int32_t>(t->size / product);
    // Setting product to the size lets the match check below pass for the inferred shape.
    product = t->size;
  }
  // Without a -1, shape {2, 5} on 12 elements stops here with product 10.
  if (product != t->size) {
    throw std::invalid_argument("view(): new shape's total size (" + std::to_string(product) +
                                ") must match tensor's size (" + std::to_string(t->size) + ")");
  }
  // This comes after the size checks, so a strided tensor with a wrong shape gets the size message
  // first.
  if (!t->is_contiguous()) {
    throw std::invalid_argument("view() requires a contiguous tensor. Use reshape() instead.");
  }
  Shape strides = contiguous_strides(new_shape);
  return make_view(t, 0, new_shape, strides);
}

// A non-contiguous t is copied by contiguous() first, so the result views that copy and not t's
// memory. A contiguous t gives a view of t itself.
TensorPtr reshape(const TensorPtr& t, const Shape& new_shape) {
  return view(t->is_contiguous() ? t : contiguous(t), new_shape);
}

// Same shape and strides at offset 0, so the result reads and writes t's memory.
TensorPtr detach(const TensorPtr& t) {
  return make_view(t, 0, t->shape, t->strides);
}

// A 0-d tensor gives 0 here instead of an error.
int32_t len(const Tensor& t) {
  return t.shape.empty() ? 0 : t.shape[0];
}
