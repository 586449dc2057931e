// The shapes of scaled dot-product attention, shared by its front-end and both backends: query
// (..., L, E), key (..., S, E) and value (..., S, Ev) whose batch dimensions broadcast, a mask
// that broadcasts to (..., L, S), and the offset of each (batch, head) piece in an operand.
#pragma once

#include <cstdint>

#include "tensor/tensor.h"

struct AttentionShape {
  Shape batch;  // the broadcast batch dimensions
  int64_t batches = 1;
  int32_t L = 0, S = 0, E = 0, Ev = 0;

  Shape with_matrix(int32_t rows, int32_t cols) const;  // batch + (rows, cols)
};

// Checks the operands (float32, one device, matching inner sizes, broadcastable batch and mask
// shapes) and throws with the operation's message otherwise. mask may be null.
AttentionShape attention_shape(const Tensor& q, const Tensor& k, const Tensor& v,
                               const Tensor* mask);

// Element offset of piece i (row-major over shape.batch) in t, whose shape is
// shape.batch + (rows, cols) (an operand expanded to the batch).
int64_t piece_offset(const Tensor& t, const AttentionShape& shape, int64_t i);

// The result buffer of a host forward, laid out (..., L, H, Ev) with H the last batch dimension,
// and its (..., H, L, Ev) view: a head-merging transpose and reshape then reads it without a copy.
TensorPtr attention_output(const AttentionShape& shape, const std::string& device);

// The operands as the backends read them: query, key and value expanded to the batch (any
// strides), the mask (bool: true takes part; float32: added to the scores) expanded to
// batch + (L, S) or null, the dropout factors (0 or 1 / (1 - p)) dense of batch + (L, S) or
// null, and the causal flag (key j takes part for query i when j <= i).
struct AttentionOperands {
  TensorPtr q, k, v, mask, dropout;
  bool causal = false;
  float scale = 1.0f;
};

struct AttentionResult {
  TensorPtr out;    // batch + (L, Ev)
  TensorPtr probs;  // the softmax weights before dropout, dense batch + (L, S), for the backward
};

// Gradients over the whole batch (batch + the operand's matrix), each null unless wanted; the
// front-end sums broadcast dimensions back to the operands' shapes.
struct AttentionGrads {
  TensorPtr q, k, v;
};
struct AttentionWanted {
  bool q = false, k = false, v = false;
};
