// Front-end of "linear": input (..., in) times the transpose of weight (out, in), plus bias (out,)
// when given, as one product whose rows are every leading dimension of the input folded together
// and whose result starts from the bias. Its backward function makes only the gradients wanted,
// each with one product (or one column sum) over all the folded rows.
#include <algorithm>
#include <array>
#include <climits>
#include <stdexcept>
#include <string>

#include "autograd/frontends.h"
#include "autograd/grad_mode.h"
#include "autograd/routing.h"
#include "cpu/matmul.h"
#include "cuda/matmul.h"
#include "tensor/checks.h"

namespace {

// The input's rows as the product reads them: how many, and, when its elements already lie as
// such rows (the last dimension of unit step, the leading ones merging into one step between
// rows), that step; in_place false when they do not.
struct FoldedRows {
  int64_t count = 1;
  bool in_place = true;
  int64_t step = 0;
};

FoldedRows folded_rows(const Tensor& x) {
  const size_t rank = x.shape.size();
  const int32_t in = x.shape[rank - 1];
  FoldedRows rows;
  rows.step = std::max(in, 1);  // free when no leading dimension has more than one element
  rows.in_place = in <= 1 || x.strides[rank - 1] == 1;
  int64_t next_step = -1;  // the step the next outer dimension must have to merge
  for (size_t d = rank - 1; d-- > 0;) {
    rows.count *= x.shape[d];
    if (x.shape[d] == 1) continue;
    if (next_step < 0) {
      rows.step = x.strides[d];
    } else if (x.strides[d] != next_step) {
      rows.in_place = false;
    }
    next_step = int64_t{x.strides[d]} * x.shape[d];
  }
  return rows;
}

// x as its (rows, in) matrix, without a copy: a routed input of more than two dimensions folds
// in place, and the product reads (or copies) other layouts of one or two as it reads any operand.
TensorPtr as_rows(const TensorPtr& x) {
  if (x->shape.size() == 2) return x;
  const FoldedRows rows = folded_rows(*x);
  const int32_t in = x->shape.back();
  return make_view(x, 0, {static_cast<int32_t>(rows.count), in},
                   {static_cast<int32_t>(rows.step), x->strides.back()});
}

void check_operands(const Tensor& x, const Tensor& w, const Tensor* b) {
  if (w.shape.size() != 2) {
    throw std::invalid_argument("linear: weight must be (out_features, in_features), got shape " +
                                shape_text(w.shape));
  }
  if (x.shape.empty() || x.shape.back() != w.shape[1]) {
    throw std::invalid_argument("linear: input of shape " + shape_text(x.shape) +
                                " does not fit weight of shape " + shape_text(w.shape));
  }
  if (b && b->shape != Shape{w.shape[0]}) {
    throw std::invalid_argument("linear: bias of shape " + shape_text(b->shape) +
                                " does not fit weight of shape " + shape_text(w.shape));
  }
  for (const Tensor* t : {&x, &w, b}) {
    if (!t) continue;
    if (!is_float32(t->dtype)) {
      throw std::runtime_error(std::string("linear: only float32 tensors are supported, got '") +
                               dtype_name(t->dtype) + "'");
    }
    if (t->is_cuda() != x.is_cuda()) {
      throw std::runtime_error("linear: all operands must be on one device, got '" + x.device +
                               "' and '" + t->device + "'");
    }
  }
}

template <size_t N>
TensorPtr route_linear(TensorPtr (&&operands)[N], int32_t rows, const Shape& out_shape) {
  const int32_t in = operands[1]->shape[1], out = operands[1]->shape[0];
  auto entry = [&](auto backend) {
    return [&, backend](const auto&... t) {
      const std::array<TensorPtr, N> ops{t...};
      return backend(as_rows(ops[0]), ops[1], N == 3 ? ops[N - 1] : nullptr, out_shape);
    };
  };
  // Recording operations throughout, so that a pass that creates a graph differentiates them
  // again; the reshape of a contiguous tensor is a view, and the transposes are read through the
  // products' transpose flags.
  auto backward = [&](const std::array<TensorPtr, N>& ops, const TensorPtr&) -> BackwardFn {
    const TensorPtr x = ops[0], w = ops[1];
    const bool bias_wanted = N == 3 && ops[N - 1]->requires_grad;
    return [x, w, bias_wanted, rows, in, out](const TensorPtr& g) -> TensorList {
      // A matrix is used as it is: the products read any of its layouts without a copy.
      auto as_matrix = [rows](const TensorPtr& t, int32_t width) {
        return t->shape.size() == 2 ? t : reshape_op(t, {rows, width});
      };
      const TensorPtr g_rows = as_matrix(g, out);
      TensorList grads(N);
      if (x->requires_grad) {
        const TensorPtr dx = matmul(g_rows, w);
        grads[0] = x->shape.size() == 2 ? dx : reshape_op(dx, x->shape);
      }
      if (w->requires_grad) grads[1] = matmul(transpose_op(g_rows, 0, 1), as_matrix(x, in));
      if (bias_wanted) grads[N - 1] = sum_axis(g_rows, 0, false);
      return grads;
    };
  };
  TensorPtr result =
      route({"linear", Contiguity::none, kSavesOperands}, std::move(operands),
            DeviceEntries{entry(linear_cpu_f32)}, DeviceEntries{entry(cuda_linear_f32)}, backward);
  // The backward function never reads the bias, so later in-place writes to it are allowed.
  if (N == 3 && result->grad_fn) {
    std::erase_if(result->grad_fn->saved, [](const SavedValue& s) { return s.input == 2; });
  }
  return result;
}

}  // namespace

TensorPtr linear_op(TensorPtr input, TensorPtr weight, TensorPtr bias) {
  check_operands(*input, *weight, bias.get());
  FoldedRows rows = folded_rows(*input);
  if (rows.count > INT32_MAX) {
    throw std::invalid_argument("linear: the leading dimensions of the input of shape " +
                                shape_text(input->shape) + " hold more than 2147483647 rows");
  }
  // Rows that do not lie evenly in memory are gathered once, by the recording copy.
  if (input->shape.size() > 2 && !rows.in_place) input = contiguous_op(input);
  Shape out_shape = input->shape;
  out_shape.back() = weight->shape[0];
  const int32_t count = static_cast<int32_t>(rows.count);
  if (bias) {
    return route_linear({std::move(input), std::move(weight), std::move(bias)}, count, out_shape);
  }
  return route_linear({std::move(input), std::move(weight)}, count, out_shape);
}
