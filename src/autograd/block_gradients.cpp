// Builds an input's gradient from the blocks its narrows sent back: one allocation, zeros only
// over the gaps, each block copied into place.
#include "autograd/block_gradients.h"

#include <algorithm>

#include "autograd/frontends.h"
#include "cpu/indexing.h"
#include "cuda/indexing.h"
#include "tensor/access.h"
#include "tensor/copy.h"

namespace {

// One block into its place in `out` (already holding zeros or other blocks around it).
void copy_into_place(Tensor& out, const PlacedBlock& part) {
  if (part.grad->size == 0) return;
  const BlockGradient& b = *part.block;
  int64_t inner = 1;
  for (size_t k = size_t(b.dim) + 1; k < b.shape.size(); ++k) inner *= b.shape[k];
  const TensorPtr dense = contiguous(part.grad);
  const int64_t offset = b.first * inner, length = b.length * inner;
  const int64_t row = int64_t{b.shape[b.dim]} * inner;
  out.is_cuda() ? cuda_copy_block(out, offset, *dense, length, row)
                : copy_block_cpu(out, offset, *dense, length, row);
}

TensorPtr zero_filled(const PlacedBlock& like) {
  TensorPtr out = new_tensor(like.block->shape, like.block->device, like.grad->dtype);
  fill_zero(*out);
  return out;
}

}  // namespace

TensorPtr place_blocks(const std::vector<PlacedBlock>& blocks) {
  std::vector<const PlacedBlock*> order;
  for (const PlacedBlock& part : blocks) order.push_back(&part);
  std::sort(order.begin(), order.end(), [](const PlacedBlock* a, const PlacedBlock* b) {
    return a->block->first < b->block->first;
  });
  const BlockGradient& head = *order.front()->block;
  bool disjoint = true, gapless = true;
  int64_t end = 0;  // where the blocks so far end, along the shared dimension
  for (const PlacedBlock* part : order) {
    const BlockGradient& b = *part->block;
    disjoint = disjoint && b.dim == head.dim && b.first >= end &&
               part->grad->dtype == order.front()->grad->dtype;
    gapless = gapless && b.first == end;
    end = std::max(end, b.first + b.length);
  }
  if (!disjoint) {
    // Blocks of different dimensions, or that meet: each zero-filled, then summed.
    TensorPtr sum;
    for (const PlacedBlock* part : order) {
      TensorPtr whole = zero_filled(*part);
      copy_into_place(*whole, *part);
      sum = sum ? elementwise(ElementwiseOp::ADD, sum, whole) : whole;
    }
    return sum;
  }
  TensorPtr out = gapless && end == head.shape[head.dim]
                      ? new_tensor(head.shape, head.device, order.front()->grad->dtype)
                      : zero_filled(*order.front());
  for (const PlacedBlock* part : order) copy_into_place(*out, *part);
  return out;
}
