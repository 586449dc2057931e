// Shape checks, piece offsets and the output layout of scaled dot-product attention.
#include "tensor/attention_shape.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "tensor/shape_views.h"

namespace {

// Every failure of the operation carries this prefix.
[[noreturn]] void fail(const std::string& text) {
  throw std::runtime_error("scaled_dot_product_attention(): " + text);
}

// The batch dimensions (all but the last two) of t.
Shape batch_of(const Tensor& t) {
  // Callers check that t has at least two dimensions before this is used.
  return Shape(t.shape.begin(), t.shape.end() - 2);
}

// a and b broadcast against each other, aligned at their ends.
bool broadcast_into(Shape& a, const Shape& b) {
  // a is first padded with leading 1s to b's rank. Then, in each aligned dimension, a keeps its
  // size when the sizes match or b's is 1, and a size-1 dimension takes b's size. Example: a (2,
  // 1) against b (3, 1, 4) becomes (1, 2, 1) and then (3, 2, 4). On a mismatch a may already be
  // partly changed.
  if (b.size() > a.size()) a.insert(a.begin(), b.size() - a.size(), 1);
  const size_t skip = a.size() - b.size();
  for (size_t i = 0; i < b.size(); ++i) {
    int32_t& d = a[skip + i];
    if (d == b[i] || b[i] == 1) continue;
    if (d != 1) return false;
    d = b[i];
  }
  return true;
}

}  // namespace

Shape AttentionShape::with_matrix(int32_t rows, int32_t cols) const {
  Shape s = batch;
  s.push_back(rows);
  s.push_back(cols);
  return s;
}

AttentionShape attention_shape(const Tensor& q, const Tensor& k, const Tensor& v,
                               const Tensor* mask) {
  const std::pair<const Tensor*, const char*> operands[] = {
      {&q, "query"}, {&k, "key"}, {&v, "value"}};
  for (const auto& [t, name] : operands) {
    if (t->shape.size() < 2) {
      fail(std::string(name) + " must have at least 2 dimensions, got shape " +
           shape_text(t->shape));
    }
    if (!is_float32(t->dtype)) {
      fail(std::string("only float32 query, key and value are supported, got ") + name +
           " of dtype '" + dtype_name(t->dtype) + "'");
    }
    if (t->device != q.device) {
      fail(std::string(name) + " is on device '" + t->device + "' but the query on '" + q.device +
           "'");
    }
  }
  AttentionShape s;
  // L comes from the query's second-to-last dimension and E from its last. S comes from the key's
  // second-to-last dimension and Ev from the value's last.
  s.L = q.shape.end()[-2];
  s.E = q.shape.back();
  s.S = k.shape.end()[-2];
  s.Ev = v.shape.back();
  if (k.shape.back() != s.E) {
    fail("query (" + shape_text(q.shape) + ") and key (" + shape_text(k.shape) +
         ") must have the same last dimension");
  }
  if (v.shape.end()[-2] != s.S) {
    fail("key (" + shape_text(k.shape) + ") and value (" + shape_text(v.shape) +
         ") must have the same sequence length (dimension -2)");
  }
  s.batch = batch_of(q);
  // The batch grows in two steps: first against the key's batch, then against the value's.
  if (!broadcast_into(s.batch, batch_of(k)) || !broadcast_into(s.batch, batch_of(v))) {
    fail("the batch dimensions of query " + shape_text(q.shape) + ", key " + shape_text(k.shape) +
         " and value " + shape_text(v.shape) + " do not broadcast");
  }
  // With no batch dimensions the product stays 1.
  for (int32_t d : s.batch) s.batches *= d;
  if (mask) {
    if (mask->dtype != DType::bool_ && !is_float32(mask->dtype)) {
      fail(std::string("attn_mask must be bool or float32, got '") + dtype_name(mask->dtype) + "'");
    }
    if (mask->device != q.device) {
      fail("attn_mask is on device '" + mask->device + "' but the query on '" + q.device + "'");
    }
    Shape full = s.with_matrix(s.L, s.S);
    // The mask may stretch to batch + (L, S) but must not widen it: a longer rank fails, and so
    // does any dimension the mask would enlarge. Example: a mask (L, 1) passes, but a mask (2, L,
    // S) with an empty batch fails.
    if (mask->shape.size() > full.size() || !broadcast_into(full, mask->shape) ||
        full != s.with_matrix(s.L, s.S)) {
      fail("attn_mask of shape " + shape_text(mask->shape) + " does not broadcast to " +
           shape_text(s.with_matrix(s.L, s.S)));
    }
  }
  // The product is taken in 64 bits so that the check itself cannot overflow.
  if (int64_t{s.batches} * s.L * s.S > INT32_MAX) {
    fail("the attention weights of shape " + shape_text(s.with_matrix(s.L, s.S)) +
         " exceed 2^31 elements");
  }
  return s;
}

int64_t piece_offset(const Tensor& t, const AttentionShape& shape, int64_t i) {
  int64_t offset = 0;
  // Splits i over the batch sizes from the last dimension up. Each index is weighted by t's stride
  // in that leading dimension. Example: batch (2, 3) and i = 4 give the indices (1, 1), so the
  // offset is strides[0] + strides[1].
  for (size_t d = shape.batch.size(); d-- > 0;) {
    offset += (i % shape.batch[d]) * t.strides[d];
    i /= shape.batch[d];
  }
  return offset;
}

TensorPtr attention_output(const AttentionShape& shape, const std::string& device) {
  const size_t nb = shape.batch.size();
  // With no batch dimensions the plain (L, Ev) result needs no reordering.
  if (nb == 0) return new_tensor({shape.L, shape.Ev}, device);
  Shape stored(shape.batch.begin(), shape.batch.end() - 1);
  stored.push_back(shape.L);
  stored.push_back(shape.batch.back());
  stored.push_back(shape.Ev);
  std::vector<int32_t> order(nb + 2);
  for (size_t d = 0; d < order.size(); ++d) order[d] = static_cast<int32_t>(d);
  // Swapping the last batch position with L's turns the stored layout into the view. Example:
  // batch (B, H) stores (B, L, H, Ev), and order (0, 2, 1, 3) views it as (B, H, L, Ev).
  std::swap(order[nb - 1], order[nb]);
  return permute(new_tensor(stored, device), order);
}
