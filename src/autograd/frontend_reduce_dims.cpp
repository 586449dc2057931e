// Front-ends of the reductions over several dimensions, min(dim), cumsum and softmax: each lays
// its operand out as dense rows (tensor/reduce_dims.h), runs the row backend of its device, and
// puts the result back in shape; the backward functions do the same with the gradient.
#include <memory>
#include <stdexcept>
#include <string>

#include "autograd/frontends.h"
#include "autograd/grad_mode.h"
#include "autograd/routing.h"
#include "autograd/shape_frontends.h"
#include "cpu/row_reductions.h"
#include "cuda/row_reductions.h"
#include "tensor/checks.h"
#include "tensor/copy.h"
#include "tensor/reduce_dims.h"

namespace {

const char* reduce_name(RowReduce kind) {
  constexpr const char* names[] = {"sum",    "prod",   "mean",      "var",  "std",  "amax", "amin",
                                   "argmax", "argmin", "logsumexp", "norm", "norm", "norm"};
  return names[static_cast<int32_t>(kind)];
}

bool float_only(RowReduce kind) {
  switch (kind) {
    case RowReduce::sum:
    case RowReduce::prod:
    case RowReduce::amax:
    case RowReduce::amin:
    case RowReduce::argmax:
    case RowReduce::argmin:
      return false;
    default:
      return true;
  }
}

// The kinds that have no value over no elements.
bool needs_elements(RowReduce kind) {
  return kind == RowReduce::amax || kind == RowReduce::amin || kind == RowReduce::argmax ||
         kind == RowReduce::argmin || kind == RowReduce::norm_inf;
}

void require_float(const Tensor& x, const char* operation) {
  if (is_integer(x.dtype)) {
    throw std::runtime_error(std::string(operation) +
                             "(): input dtype should be a floating point type, got '" +
                             dtype_name(x.dtype) + "'");
  }
}

// The backend of the operand's device: Host and Cuda entries called with the same arguments.
template <typename Host, typename Cuda>
auto on_device(Host host, Cuda cuda) {
  return [=](const TensorPtr& t, const auto&... args) {
    return t->is_cuda() ? cuda(t, args...) : host(t, args...);
  };
}

const auto reduce_rows = on_device(reduce_rows_cpu, cuda_reduce_rows);
const auto reduce_rows_backward = on_device(reduce_rows_backward_cpu, cuda_reduce_rows_backward);
const auto scan_rows = on_device(scan_rows_cpu, cuda_scan_rows);
const auto softmax_rows = on_device(softmax_rows_cpu, cuda_softmax_rows);
const auto softmax_rows_backward = on_device(softmax_rows_backward_cpu, cuda_softmax_rows_backward);

// The gradient g of a reduction's result as dense rows of one element each.
TensorPtr gradient_column(const TensorPtr& g, const ReducePlan& plan) {
  const TensorPtr dense = contiguous(g);
  require_gradient_size(*dense, plan.rows);
  return make_view(dense, 0, {plan.rows, 1}, {1, 1});
}

// The result, which the node of its own backward function may not own (that would be a cycle):
// alive whenever the node is reached, see graph.h.
TensorPtr saved_result(const std::weak_ptr<Tensor>& result) {
  TensorPtr t = result.lock();
  if (!t) throw std::runtime_error("backward: the forward result is no longer available");
  return t;
}

TensorPtr reduce(RowReduce kind, TensorPtr x, const ReduceDims& dims, bool keepdim,
                 double correction, bool first_only, const char* name) {
  if (float_only(kind)) require_float(*x, name);
  const ReducePlan plan = plan_reduction(x->shape, dims, keepdim, name);
  const Shape kept_shape = plan_reduction(x->shape, dims, true, name).result_shape;
  if (needs_elements(kind) && plan.row_size == 0) {
    throw std::out_of_range(std::string(name) + "(): cannot reduce over zero elements");
  }
  const RowReduction op{kind, correction};
  const bool columns = kind == RowReduce::sum || kind == RowReduce::mean;
  auto forward = [=](const TensorPtr& t) {
    if (plan.row_size == 0) {
      return as_result(to_device(reduce_empty_rows_cpu(plan.rows, t->dtype, op), t->device), plan);
    }
    // Host float32 sums and means over leading dimensions add columns in place, rather than
    // reordering the operand into rows first.
    if (!t->is_cuda() && is_float32(t->dtype) && columns && reduces_leading_dims(plan)) {
      return as_result(reduce_columns_cpu(to_columns(t, plan), op), plan);
    }
    return as_result(reduce_rows(to_rows(t, plan), op), plan);
  };
  const bool curved = kind == RowReduce::prod || kind == RowReduce::var || kind == RowReduce::std ||
                      kind == RowReduce::logsumexp || kind == RowReduce::norm2;
  const bool reads_result = kind != RowReduce::prod && kind != RowReduce::var;
  const bool reads_input = kind != RowReduce::sum && kind != RowReduce::mean;
  auto backward = [=](const std::array<TensorPtr, 1>& ops, const TensorPtr& result) -> BackwardFn {
    const RowReductionGrad grad{kind, correction, first_only};
    const TensorPtr x = ops[0];
    const std::weak_ptr<Tensor> weak_result = result;
    return [=](const TensorPtr& g) -> TensorList {
      // These gradients come from fused kernels over the input's values; a pass that records
      // would lose their dependence on the input.
      if (curved && recording()) throw_no_double_backward(name);
      if (!reads_input && recording() && plan.row_size > 0) {
        // The same spread of g over every reduced element, from recording views, so a pass that
        // creates a graph keeps g's.
        TensorPtr spread = expand_op(reshape_op(g, kept_shape), plan.input_shape);
        if (kind == RowReduce::mean) {
          spread = scalar_op(ElementwiseOp::MUL, spread, 1.0 / plan.row_size);
        }
        return {contiguous_op(spread)};
      }
      TensorPtr rows = gradient_column(g, plan);
      if (!reads_input) {  // the gradient, scaled for the mean, along every row
        if (kind == RowReduce::mean) {
          rows = scalar_op(ElementwiseOp::MUL, contiguous(rows), 1.0 / plan.row_size);
        }
        rows = contiguous(make_view(rows, 0, {plan.rows, plan.row_size}, {1, 0}));
      } else {
        const TensorPtr r = contiguous(saved_result(weak_result));
        rows = reduce_rows_backward(to_rows(x, plan), r, contiguous(rows), grad);
      }
      return {from_rows(rows, plan)};
    };
  };
  const Saves saves{reads_input, reads_result && reads_input};
  return route({name, Contiguity::none, saves}, {std::move(x)}, DeviceEntries{forward, forward},
               DeviceEntries{forward, forward}, backward);
}

// Grad mode off for its lifetime: for results that carry no gradient.
class NoGrad {
 public:
  NoGrad() : was_(grad_enabled()) { set_grad_enabled(false); }
  ~NoGrad() { set_grad_enabled(was_); }
  NoGrad(const NoGrad&) = delete;
  NoGrad& operator=(const NoGrad&) = delete;

 private:
  bool was_;
};

}  // namespace

TensorPtr reduce_op(RowReduce kind, TensorPtr x, const ReduceDims& dims, bool keepdim,
                    double correction) {
  if (kind == RowReduce::argmax || kind == RowReduce::argmin) {
    const NoGrad positions_have_no_gradient;
    return reduce(kind, std::move(x), dims, keepdim, correction, false, reduce_name(kind));
  }
  return reduce(kind, std::move(x), dims, keepdim, correction, false, reduce_name(kind));
}

TensorPtr min_axis(TensorPtr x, int32_t dim, bool keepdim) {
  return reduce(RowReduce::amin, std::move(x), std::vector<int32_t>{dim}, keepdim, 1.0, true,
                "min");
}

TensorPtr extreme_all(TensorPtr x, bool largest) {
  return reduce(largest ? RowReduce::amax : RowReduce::amin, std::move(x), std::nullopt, false, 1.0,
                false, largest ? "max" : "min");
}

TensorPtr norm_op(TensorPtr x, double p, const ReduceDims& dims, bool keepdim) {
  RowReduce kind;
  if (p == 1.0) {
    kind = RowReduce::norm1;
  } else if (p == 2.0) {
    kind = RowReduce::norm2;
  } else if (p == INFINITY) {
    kind = RowReduce::norm_inf;
  } else {
    throw std::invalid_argument("norm(): p must be 1, 2 or inf, got " + std::to_string(p));
  }
  return reduce_op(kind, std::move(x), dims, keepdim, 1.0);
}

TensorPtr cumsum_op(TensorPtr x, int32_t dim) {
  const ReducePlan plan = plan_along(x->shape, dim, "cumsum");
  auto forward = [=](const TensorPtr& t) {
    return from_rows(scan_rows(to_rows(t, plan), RowScan{false}), plan);
  };
  auto backward = [=](const std::array<TensorPtr, 1>&, const TensorPtr&) -> BackwardFn {
    return [=](const TensorPtr& g) -> TensorList {
      require_gradient_size(*g, plan.rows * int64_t{plan.row_size});
      return {from_rows(scan_rows(to_rows(g, plan), RowScan{true}), plan)};
    };
  };
  return route({"cumsum", Contiguity::none, kSavesNothing}, {std::move(x)},
               DeviceEntries{forward, forward}, DeviceEntries{forward, forward}, backward);
}

TensorPtr softmax_op(TensorPtr x, int32_t dim, bool log) {
  const char* name = log ? "log_softmax" : "softmax";
  require_float(*x, name);
  const ReducePlan plan = plan_along(x->shape, dim, name);
  const SoftmaxRow op{log};
  auto forward = [=](const TensorPtr& t) {
    return from_rows(softmax_rows(to_rows(t, plan), op), plan);
  };
  auto backward = [=](const std::array<TensorPtr, 1>&, const TensorPtr& result) -> BackwardFn {
    const std::weak_ptr<Tensor> weak_result = result;
    return [=](const TensorPtr& g) -> TensorList {
      // A fused kernel over the result's values: a pass that records would lose their history.
      if (recording()) throw_no_double_backward(name);
      require_gradient_size(*g, plan.rows * int64_t{plan.row_size});
      const TensorPtr y = to_rows(saved_result(weak_result), plan);
      return {from_rows(softmax_rows_backward(y, to_rows(g, plan), op), plan)};
    };
  };
  return route({name, Contiguity::none, kSavesResult}, {std::move(x)},
               DeviceEntries{forward, forward}, DeviceEntries{forward, forward}, backward);
}
