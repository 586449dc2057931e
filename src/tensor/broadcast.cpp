// The broadcast of any number of operands.
#include "tensor/broadcast.h"

#include <algorithm>
#include <stdexcept>
#include <string>

BroadcastOperands broadcast_operands(const std::vector<const Tensor*>& operands,
                                     std::string_view operation) {
  size_t rank = 0;
  for (const Tensor* t : operands) rank = std::max(rank, t->shape.size());
  // The result shape starts as all 1s and every step as 0; each dimension is then filled from the
  // operands.
  BroadcastOperands result{Shape(rank, 1), std::vector<Shape>(operands.size(), Shape(rank, 0))};
  for (size_t d = 0; d < rank; ++d) {
    // Aligned at the last dimension. A size-1 dimension stretches to the other size, including 0.
    bool stretched = false;
    for (const Tensor* t : operands) {
      // Operands are aligned at their last dimension. A negative own means the operand lacks
      // dimension d, which counts as size 1.
      const ptrdiff_t own = ptrdiff_t(d) - ptrdiff_t(rank - t->shape.size());
      const int32_t size = own < 0 ? 1 : t->shape[own];
      if (size == 1) continue;
      // The first size other than 1 sets the dimension, and every later size other than 1 must
      // equal it. Example: (2, 3) and (4,) meet 3 and then 4 at the last dimension and throw. A
      // size 0 is taken like any other.
      if (stretched && size != result.shape[d]) {
        std::string text = std::string(operation) + "(): shapes ";
        for (size_t i = 0; i < operands.size(); ++i) {
          text += (i == 0                     ? ""
                   : i + 1 == operands.size() ? " and "
                                              : ", ") +
                  shape_text(operands[i]->shape);
        }
        throw std::invalid_argument(text + " are not broadcastable");
      }
      result.shape[d] = size;
      stretched = true;
    }
    for (size_t i = 0; i < operands.size(); ++i) {
      const Tensor& t = *operands[i];
      const ptrdiff_t own = ptrdiff_t(d) - ptrdiff_t(rank - t.shape.size());
      // The stride is copied only where the operand has the dimension with a size other than 1.
      // Elsewhere the step stays 0, so every index reads the same element.
      if (own >= 0 && t.shape[own] != 1) result.steps[i][d] = t.strides[own];
    }
  }
  return result;
}
