// The broadcast of any number of operands, as the elementwise maps of casts, comparisons, logic
// and selection walk it: the result shape, and per operand the element step along each result
// dimension (its stride, 0 where it is broadcast or lacks the dimension).
#pragma once

#include <string_view>
#include <vector>

#include "tensor/tensor.h"

struct BroadcastOperands {
  Shape shape;
  std::vector<Shape> steps;  // one per operand, each of shape.size() entries
};

// Throws std::invalid_argument("<operation>(): shapes (2, 3) and (4,) are not broadcastable").
BroadcastOperands broadcast_operands(const std::vector<const Tensor*>& operands,
                                     std::string_view operation);
