// Reduction plans and the row layout of their operands.
#include "tensor/reduce_dims.h"

#include <stdexcept>

#include "tensor/copy.h"

namespace {

int32_t checked_dim(int32_t dim, int32_t rank, const std::string& operation) {
  const int32_t high = rank > 0 ? rank - 1 : 0;
  const int32_t low = rank > 0 ? -rank : -1;
  if (dim < low || dim > high) {
    throw std::out_of_range(operation + "(): dimension out of range (expected to be in range of [" +
                            std::to_string(low) + ", " + std::to_string(high) + "], but got " +
                            std::to_string(dim) + ")");
  }
  return dim < 0 ? dim + rank : dim;
}

// The dense tensor t's memory viewed with another shape (same element count).
TensorPtr reshaped_dense(const TensorPtr& t, const Shape& shape) {
  return make_view(t, 0, shape, contiguous_strides(shape));
}

}  // namespace

ReducePlan plan_reduction(const Shape& shape, const std::optional<std::vector<int32_t>>& dims,
                          bool keepdim, const std::string& operation) {
  // Dimensions start as reduced when dims is absent or empty, and otherwise start kept until
  // named.
  const int32_t rank = static_cast<int32_t>(shape.size());
  std::vector<bool> reduced(rank, !dims || dims->empty());
  if (dims) {
    for (int32_t dim : *dims) {
      const int32_t d = checked_dim(dim, rank, operation);
      // The check runs after negative dims are resolved, so for rank 3 the dims {-1, 2} both
      // become 2 and throw.
      if (reduced[d]) {
        throw std::runtime_error(operation + "(): dim " + std::to_string(d) +
                                 " appears multiple times in the list of dims");
      }
      reduced[d] = true;
    }
  }
  // rows and row_size start at 1, so reducing every dimension gives rows 1, and keeping every
  // dimension gives row_size 1.
  ReducePlan plan{shape, {}, 1, 1, {}};
  // For shape [2, 3, 4] and dims {1}, order is [0, 2, 1], rows 8 and row_size 3, and the result
  // shape is [2, 4] or, with keepdim, [2, 1, 4].
  for (int32_t d = 0; d < rank; ++d) {
    if (reduced[d]) continue;
    plan.order.push_back(d);
    plan.rows *= shape[d];
  }
  for (int32_t d = 0; d < rank; ++d) {
    if (!reduced[d]) continue;
    plan.order.push_back(d);
    plan.row_size *= shape[d];
  }
  for (int32_t d = 0; d < rank; ++d) {
    if (!reduced[d]) {
      plan.result_shape.push_back(shape[d]);
    } else if (keepdim) {
      plan.result_shape.push_back(1);
    }
  }
  if (plan.result_shape.empty()) plan.result_shape.push_back(1);
  return plan;
}

ReducePlan plan_along(const Shape& shape, int32_t dim, const std::string& operation) {
  ReducePlan plan = plan_reduction(shape, std::vector<int32_t>{dim}, true, operation);
  // The keepdim plan supplies order, rows and row_size; a row operation writes one value per input
  // element, so the result takes the full input shape.
  plan.result_shape = shape;
  return plan;
}

TensorPtr to_rows(const TensorPtr& x, const ReducePlan& plan) {
  Shape shape, strides;
  for (int32_t d : plan.order) {
    shape.push_back(x->shape[d]);
    strides.push_back(x->strides[d]);
  }
  // The view permutes x's dimensions into plan order, contiguous makes it dense in that order, and
  // the dense memory is then read as [rows, row_size].
  return reshaped_dense(contiguous(make_view(x, 0, shape, strides)), {plan.rows, plan.row_size});
}

bool reduces_leading_dims(const ReducePlan& plan) {
  // order is the kept dimensions and then the reduced ones: dimension 0 starts the reduced ones
  // exactly when it is reduced, and they must then be 0, 1, ... to the end.
  const size_t rank = plan.order.size();
  size_t first_reduced = 0;
  while (first_reduced < rank && plan.order[first_reduced] != 0) ++first_reduced;
  // Dimension 0 comes first in order when it is kept or when every dimension is reduced; both
  // cases give false.
  if (first_reduced == 0 || first_reduced == rank) return false;
  for (size_t i = first_reduced; i < rank; ++i) {
    if (plan.order[i] != static_cast<int32_t>(i - first_reduced)) return false;
  }
  return true;
}

TensorPtr to_columns(const TensorPtr& x, const ReducePlan& plan) {
  // With the reduced dimensions leading, dense x already holds row_size blocks of rows elements
  // each, so no permutation is needed.
  return reshaped_dense(contiguous(x), {plan.row_size, plan.rows});
}

TensorPtr from_rows(const TensorPtr& rows, const ReducePlan& plan) {
  const size_t rank = plan.order.size();
  Shape ordered_shape;
  for (int32_t d : plan.order) ordered_shape.push_back(plan.input_shape[d]);
  const Shape ordered_strides = contiguous_strides(ordered_shape);
  Shape strides(rank);
  // Each ordered stride is scattered back to its own dimension: order [0, 2, 1] over [2, 3, 4]
  // gives ordered strides [12, 3, 1], then strides [12, 1, 3]; contiguous turns this into the
  // input's dense order.
  for (size_t i = 0; i < rank; ++i) strides[plan.order[i]] = ordered_strides[i];
  return contiguous(make_view(rows, 0, plan.input_shape, strides));
}

TensorPtr as_result(const TensorPtr& values, const ReducePlan& plan) {
  return reshaped_dense(values, plan.result_shape);
}
