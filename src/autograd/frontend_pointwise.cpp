// Front-ends of the pointwise operations (activations, unary functions, and arithmetic with a
// scalar or a second tensor) and their backward functions.
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "autograd/frontends.h"
#include "autograd/gradient_shapes.h"
#include "autograd/routing.h"
#include "cpu/elementwise.h"
#include "cpu/unary.h"
#include "cuda/elementwise.h"
#include "cuda/scalar.h"
#include "cuda/unary.h"
#include "tensor/copy.h"

namespace {

// Backward of an activation that reads its forward input x: kernel(g, x) on x's device; in a pass
// that records, `recorded(g, x)`, the same gradient from recording operations.
template <typename Host, typename Cuda, typename Recorded>
auto from_input(Host host, Cuda cuda, Recorded recorded) {
  return [=](const std::array<TensorPtr, 1>& ops, const TensorPtr&) -> BackwardFn {
    const TensorPtr x = ops[0];
    return [=](const TensorPtr& g) -> TensorList {
      if (recording()) return {recorded(g, x)};
      return {x->is_cuda() ? cuda(g, x) : host(g, x)};
    };
  };
}

// The recording form of a piecewise-linear function's backward: g times its slope at x, read from
// the kernel as a constant (the slope's own derivative is zero wherever it exists).
template <typename Host, typename Cuda>
auto times_slope(Host host, Cuda cuda) {
  return [=](const TensorPtr& g, const TensorPtr& x) {
    const TensorPtr ones = ones_like_f32(*x);
    return elementwise(ElementwiseOp::MUL, g, x->is_cuda() ? cuda(ones, x) : host(ones, x));
  };
}

// Backward of a function that differentiates from its own result y. The node belongs to the
// result, so it reads y's elements by address and never owns y (the two would keep each other
// alive); y is alive whenever the node is reached. In a pass that records, `recorded(g, y)` takes
// y through a weak reference, so that the gradient's graph runs through y's history.
template <typename Host, typename Cuda, typename Recorded>
auto from_output(Host host, Cuda cuda, Recorded recorded) {
  return [=](const std::array<TensorPtr, 1>&, const TensorPtr& result) -> BackwardFn {
    const float* y = data_f32(*result);
    const int32_t count = result->size;
    const Shape shape = result->shape;
    const bool on_cuda = result->is_cuda();
    const std::weak_ptr<Tensor> weak_result = result;
    return [=](const TensorPtr& g) -> TensorList {
      if (recording()) {
        const TensorPtr result = weak_result.lock();
        if (!result) throw std::runtime_error("double backward: the saved result was freed");
        return {recorded(g, result)};
      }
      return {on_cuda ? cuda(g, y, count, shape) : host(g, y, count, shape)};
    };
  };
}

TensorPtr mul(const TensorPtr& a, const TensorPtr& b) {
  return elementwise(ElementwiseOp::MUL, a, b);
}

// 1 - t.
TensorPtr one_minus(const TensorPtr& t) {
  return scalar_op(ElementwiseOp::SUB, t, 1.0f, ScalarSide::left);
}

// The gradient passes through unchanged (the same tensor object).
BackwardFn identity_backward(const std::array<TensorPtr, 1>&, const TensorPtr&) {
  return [](const TensorPtr& g) -> TensorList { return {g}; };
}

// 1 where x >= s (keep_above) or x <= s, else 0: the gradient mask of a clamp bound, which
// passes the gradient at the bound itself.
TensorPtr bound_mask(const TensorPtr& x, float s, bool keep_above) {
  const TensorPtr side = sign(scalar_op(ElementwiseOp::SUB, x, s));  // -1, 0 or 1
  const TensorPtr shifted = keep_above
                                ? scalar_op(ElementwiseOp::ADD, side, 1.0f)
                                : scalar_op(ElementwiseOp::SUB, side, 1.0f, ScalarSide::left);
  return scalar_op(ElementwiseOp::MINIMUM, shifted, 1.0f);
}

// Gradients of x ** s, s ** x and the clamp bounds, which read the operand x.
BackwardFn scalar_backward_from_operand(ElementwiseOp op, ScalarSide side, float s,
                                        const TensorPtr& x) {
  auto times = [](const TensorPtr& g, const TensorPtr& factor) {
    return elementwise(ElementwiseOp::MUL, g, factor);
  };
  if (op == ElementwiseOp::MAXIMUM || op == ElementwiseOp::MINIMUM) {
    const bool keep_above = op == ElementwiseOp::MAXIMUM;
    return
        [=](const TensorPtr& g) -> TensorList { return {times(g, bound_mask(x, s, keep_above))}; };
  }
  if (s == 0.0f) {  // x ** 0 is constant; 0 ** x is taken as flat, as its gradient has no value
    return
        [](const TensorPtr& g) -> TensorList { return {scalar_op(ElementwiseOp::MUL, g, 0.0f)}; };
  }
  if (side == ScalarSide::left) {  // d(s ** x)/dx = s ** x * log(s)
    const float log_s = std::log(s);
    return [=](const TensorPtr& g) -> TensorList {
      const TensorPtr power = scalar_op(ElementwiseOp::POW, x, s, ScalarSide::left);
      return {times(g, scalar_op(ElementwiseOp::MUL, power, log_s))};
    };
  }
  return [=](const TensorPtr& g) -> TensorList {  // d(x ** s)/dx = s * x ** (s - 1)
    const TensorPtr power = scalar_op(ElementwiseOp::POW, x, s - 1.0f);
    return {times(g, scalar_op(ElementwiseOp::MUL, power, s))};
  };
}

BackwardFn scalar_backward(ElementwiseOp op, float s) {
  if (op == ElementwiseOp::MUL || op == ElementwiseOp::DIV) {
    return [op, s](const TensorPtr& g) -> TensorList { return {scalar_op(op, g, s)}; };
  }
  return [](const TensorPtr& g) -> TensorList { return {g}; };
}

// Gradients of a op b, each summed back to its operand's shape. An operand that does not require
// grad gets no gradient: the pass would throw it away.
BackwardFn elementwise_backward(ElementwiseOp op, const TensorPtr& a, const TensorPtr& b) {
  const Shape a_shape = a->shape, b_shape = b->shape;
  const bool grad_a = a->requires_grad, grad_b = b->requires_grad;
  auto gradients = [=](auto grad_of_a, auto grad_of_b) -> TensorList {
    return {grad_a ? reduce_grad_to_shape(grad_of_a(), a_shape, 0) : nullptr,
            grad_b ? reduce_grad_to_shape(grad_of_b(), b_shape, 0) : nullptr};
  };
  switch (op) {
    case ElementwiseOp::ADD:
      return [=](const TensorPtr& g) { return gradients([&] { return g; }, [&] { return g; }); };
    case ElementwiseOp::SUB:
      return [=](const TensorPtr& g) {
        return gradients([&] { return g; },
                         [&] { return scalar_op(ElementwiseOp::MUL, g, -1.0f); });
      };
    case ElementwiseOp::MUL:
      return [=](const TensorPtr& g) {
        return gradients([&] { return elementwise(ElementwiseOp::MUL, g, b); },
                         [&] { return elementwise(ElementwiseOp::MUL, g, a); });
      };
    case ElementwiseOp::POW:
      return [=](const TensorPtr& g) {
        return gradients(
            [&] {
              return elementwise(ElementwiseOp::MUL, g,
                                 elementwise(ElementwiseOp::POW_BASE_GRAD, a, b));
            },
            [&] {
              return elementwise(ElementwiseOp::MUL, g,
                                 elementwise(ElementwiseOp::POW_EXPONENT_GRAD, a, b));
            });
      };
    case ElementwiseOp::MAXIMUM:
    case ElementwiseOp::MINIMUM:
      return [=](const TensorPtr& g) {
        // a's share: 1 where a wins, 1/2 at a tie, 0 where b wins; b gets the rest.
        const TensorPtr side = sign(elementwise(ElementwiseOp::SUB, a, b));
        const TensorPtr share_a =
            scalar_op(ElementwiseOp::MUL,
                      op == ElementwiseOp::MAXIMUM
                          ? scalar_op(ElementwiseOp::ADD, side, 1.0f)
                          : scalar_op(ElementwiseOp::SUB, side, 1.0f, ScalarSide::left),
                      0.5f);
        return gradients([&] { return elementwise(ElementwiseOp::MUL, g, share_a); },
                         [&] {
                           const TensorPtr share_b =
                               scalar_op(ElementwiseOp::SUB, share_a, 1.0f, ScalarSide::left);
                           return elementwise(ElementwiseOp::MUL, g, share_b);
                         });
      };
    case ElementwiseOp::POW_BASE_GRAD:
    case ElementwiseOp::POW_EXPONENT_GRAD:
      return [](const TensorPtr&) -> TensorList {
        throw std::runtime_error("the second derivative of pow() is not supported");
      };
    case ElementwiseOp::DIV:
      break;
  }
  return [=](const TensorPtr& g) {  // d(a / b)/db = -a / b^2
    return gradients([&] { return elementwise(ElementwiseOp::DIV, g, b); },
                     [&] {
                       const TensorPtr b_squared = elementwise(ElementwiseOp::MUL, b, b);
                       const TensorPtr minus_a_over_b2 =
                           scalar_op(ElementwiseOp::MUL,
                                     elementwise(ElementwiseOp::DIV, a, b_squared), -1.0f);
                       return elementwise(ElementwiseOp::MUL, g, minus_a_over_b2);
                     });
  };
}

}  // namespace

// Unary maps: the host loops walk any strides (tiled where transposed); only the GPU kernels
// read dense operands.
TensorPtr relu(TensorPtr x) {
  return route({"relu", Contiguity::cuda_dense, kSavesOperands}, {std::move(x)},
               DeviceEntries{relu_cpu, relu_cpu_typed}, DeviceEntries{cuda_relu, cuda_relu_typed},
               from_input(relu_backward_cpu, cuda_relu_backward,
                          times_slope(relu_backward_cpu, cuda_relu_backward)));
}

TensorPtr leaky_relu(TensorPtr x, double slope) {
  auto host_float32 = [slope](const TensorPtr& t) {
    return leaky_relu_cpu(t, static_cast<float>(slope));
  };
  auto host_typed = [slope](const TensorPtr& t) { return leaky_relu_cpu_typed(t, slope); };
  auto cuda_float32 = [slope](const TensorPtr& t) {
    return cuda_leaky_relu(t, static_cast<float>(slope));
  };
  auto cuda_typed = [slope](const TensorPtr& t) { return cuda_leaky_relu_typed(t, slope); };
  const float slope32 = static_cast<float>(slope);
  auto host_backward = [slope32](const TensorPtr& g, const TensorPtr& t) {
    return leaky_relu_backward_cpu(g, t, slope32);
  };
  auto cuda_backward = [slope32](const TensorPtr& g, const TensorPtr& t) {
    return cuda_leaky_relu_backward(g, t, slope32);
  };
  return route({"leaky_relu", Contiguity::cuda_dense, kSavesOperands}, {std::move(x)},
               DeviceEntries{host_float32, host_typed}, DeviceEntries{cuda_float32, cuda_typed},
               from_input(host_backward, cuda_backward, times_slope(host_backward, cuda_backward)));
}

TensorPtr abs_op(TensorPtr x) {
  return route({"abs", Contiguity::cuda_dense, kSavesOperands}, {std::move(x)},
               DeviceEntries{abs_cpu, abs_cpu_typed}, DeviceEntries{cuda_abs, cuda_abs_typed},
               from_input(abs_backward_cpu, cuda_abs_backward,
                          times_slope(abs_backward_cpu, cuda_abs_backward)));
}

TensorPtr sign(TensorPtr x) {
  // The gradient of sign is zero everywhere (it is flat where it is differentiable).
  auto backward = [](const std::array<TensorPtr, 1>&, const TensorPtr&) -> BackwardFn {
    return
        [](const TensorPtr& g) -> TensorList { return {scalar_op(ElementwiseOp::MUL, g, 0.0f)}; };
  };
  return route({"sign", Contiguity::cuda_dense, kSavesNothing}, {std::move(x)},
               DeviceEntries{sign_cpu, sign_cpu_typed}, DeviceEntries{cuda_sign, cuda_sign_typed},
               backward);
}

// sigmoid, tanh, exp and log have no typed path: the float32 entry rejects other dtypes.
TensorPtr sigmoid(TensorPtr x) {
  return route({"sigmoid", Contiguity::cuda_dense, kSavesResult}, {std::move(x)},
               DeviceEntries{sigmoid_cpu}, DeviceEntries{cuda_sigmoid},
               from_output(sigmoid_backward_cpu, cuda_sigmoid_backward,
                           [](const TensorPtr& g, const TensorPtr& y) {
                             return mul(g, mul(y, one_minus(y)));
                           }));
}
TensorPtr tanh_op(TensorPtr x) {
  return route({"tanh", Contiguity::cuda_dense, kSavesResult}, {std::move(x)},
               DeviceEntries{tanh_cpu}, DeviceEntries{cuda_tanh},
               from_output(tanh_backward_cpu, cuda_tanh_backward,
                           [](const TensorPtr& g, const TensorPtr& y) {
                             return mul(g, one_minus(mul(y, y)));
                           }));
}
TensorPtr exp_op(TensorPtr x) {
  return route({"exp", Contiguity::cuda_dense, kSavesResult}, {std::move(x)},
               DeviceEntries{exp_cpu}, DeviceEntries{cuda_exp},
               from_output(exp_backward_cpu, cuda_exp_backward, mul));
}
TensorPtr log_op(TensorPtr x) {
  return route(
      {"log", Contiguity::cuda_dense, kSavesOperands}, {std::move(x)}, DeviceEntries{log_cpu},
      DeviceEntries{cuda_log},
      from_input(log_backward_cpu, cuda_log_backward, [](const TensorPtr& g, const TensorPtr& x) {
        return elementwise(ElementwiseOp::DIV, g, x);
      }));
}

// float64 takes the typed path; integers and bools have no square root.
TensorPtr sqrt_op(TensorPtr x) {
  if (is_integer(x->dtype) || x->dtype == DType::bool_) {
    throw std::runtime_error(std::string("sqrt(): dtype '") + dtype_name(x->dtype) +
                             "' is not supported. Use a float dtype.");
  }
  return route({"sqrt", Contiguity::cuda_dense, kSavesResult}, {std::move(x)},
               DeviceEntries{sqrt_cpu, sqrt_cpu_f64}, DeviceEntries{cuda_sqrt, cuda_sqrt_f64},
               from_output(sqrt_backward_cpu, cuda_sqrt_backward,
                           [](const TensorPtr& g, const TensorPtr& y) {  // g / (2 sqrt(x))
                             return elementwise(ElementwiseOp::DIV,
                                                scalar_op(ElementwiseOp::MUL, g, 0.5f), y);
                           }));
}

TensorPtr scalar_op(ElementwiseOp op, TensorPtr x, const Scalar& s, ScalarSide side) {
  const float s32 = scalar_as<float>(s);
  auto host_float32 = [=](const TensorPtr& t) { return scalar_op_cpu_f32(op, side, t, s32); };
  auto host_typed = [=, &s](const TensorPtr& t) { return scalar_op_cpu_typed(op, side, t, s); };
  auto cuda_float32 = [=](const TensorPtr& t) { return cuda_scalar_op_f32(op, side, t, s32); };
  auto cuda_typed = [=, &s](const TensorPtr& t) { return cuda_scalar_op_typed(op, side, t, s); };
  const bool reads_operand = op == ElementwiseOp::POW || op == ElementwiseOp::MAXIMUM ||
                             op == ElementwiseOp::MINIMUM ||
                             (side == ScalarSide::left && op == ElementwiseOp::DIV);
  auto backward = [=](const std::array<TensorPtr, 1>& ops, const TensorPtr& result) {
    if (reads_operand && op != ElementwiseOp::DIV) {
      return scalar_backward_from_operand(op, side, s32, ops[0]);
    }
    if (side == ScalarSide::right) return scalar_backward(op, s32);
    if (op == ElementwiseOp::DIV) {
      auto host = [s32](const TensorPtr& g, const TensorPtr& t) {
        return reflected_div_backward_cpu(g, t, s32);
      };
      auto cuda = [s32](const TensorPtr& g, const TensorPtr& t) {
        return cuda_reflected_div_backward(g, t, s32);
      };
      auto recorded = [s32](const TensorPtr& g, const TensorPtr& t) {  // -s g / t^2
        return elementwise(ElementwiseOp::DIV, scalar_op(ElementwiseOp::MUL, g, -s32), mul(t, t));
      };
      return from_input(host, cuda, recorded)(ops, result);
    }
    if (op == ElementwiseOp::SUB) return scalar_backward(ElementwiseOp::MUL, -1.0f);
    return scalar_backward(op, s32);  // add and mul commute
  };
  const char* name = side == ScalarSide::left ? reflected_scalar_op_name(op) : scalar_op_name(op);
  return route({name, Contiguity::on_cuda, reads_operand ? kSavesOperands : kSavesNothing},
               {std::move(x)}, DeviceEntries{host_float32, host_typed},
               DeviceEntries{cuda_float32, cuda_typed}, backward);
}

TensorPtr elementwise(ElementwiseOp op, TensorPtr a, TensorPtr b) {
  auto host_float32 = [op](const TensorPtr& x, const TensorPtr& y) {
    return elementwise_cpu_f32(op, x, y);
  };
  auto host_typed = [op](const TensorPtr& x, const TensorPtr& y) {
    return elementwise_cpu_typed(op, x, y);
  };
  auto cuda_float32 = [op](const TensorPtr& x, const TensorPtr& y) {
    return cuda_elementwise_f32(op, x, y);
  };
  auto cuda_typed = [op](const TensorPtr& x, const TensorPtr& y) {
    return cuda_elementwise_typed(op, x, y);
  };
  auto backward = [op](const std::array<TensorPtr, 2>& ops, const TensorPtr&) {
    return elementwise_backward(op, ops[0], ops[1]);
  };
  // Sums and differences need no values; the others read both operands.
  const bool reads_operands = op != ElementwiseOp::ADD && op != ElementwiseOp::SUB;
  return route({op_name(op), Contiguity::on_cuda, reads_operands ? kSavesOperands : kSavesNothing},
               {std::move(a), std::move(b)}, DeviceEntries{host_float32, host_typed},
               DeviceEntries{cuda_float32, cuda_typed}, backward);
}

// No gate and no routing: the tensor-level copy handles every dtype on both devices. It records
// only when it made a copy.
TensorPtr contiguous_op(TensorPtr x) {
  TensorPtr result = contiguous(x);
  if (result != x && wants_grad(std::array{x})) {
    record(result, "contiguous", {x}, identity_backward({x}, result), kSavesNothing);
  }
  return result;
}

TensorPtr math_op(MathFn fn, TensorPtr x, const MathArgs& args) {
  const char* name = math_name(fn);
  if (is_integer(x->dtype) && !takes_integers(fn)) {
    throw std::runtime_error(std::string(name) + "(): dtype '" + dtype_name(x->dtype) +
                             "' is not supported. Use a float dtype.");
  }
  auto host = [fn, args](const TensorPtr& t) { return math_cpu(fn, args, t); };
  auto cuda = [fn, args](const TensorPtr& t) { return cuda_math(fn, args, t); };
  auto host_backward = [fn, args](const TensorPtr& g, const TensorPtr& t) {
    return math_backward_cpu(fn, args, g, t);
  };
  auto cuda_backward = [fn, args](const TensorPtr& g, const TensorPtr& t) {
    return cuda_math_backward(fn, args, g, t);
  };
  // float64 and the integers take the typed path, which shares the entries.
  // Their derivatives come from fused kernels only: a pass that records refuses them rather than
  // giving a gradient without history.
  auto recorded = [name](const TensorPtr&, const TensorPtr&) -> TensorPtr {
    throw_no_double_backward(name);
  };
  return route({name, Contiguity::cuda_dense, kSavesOperands}, {std::move(x)},
               DeviceEntries{host, host}, DeviceEntries{cuda, cuda},
               from_input(host_backward, cuda_backward, recorded));
}

namespace {

// Integer tensors keep their type through arithmetic with a scalar, which would truncate a
// float scalar here and give a result other than the float one it calls for.
void require_integral_scalar(const Tensor& x, const Scalar& s, const char* operation) {
  if (is_integer(x.dtype) && !s.integral) {
    throw std::runtime_error(std::string(operation) +
                             "(): a float scalar with a tensor of dtype '" + dtype_name(x.dtype) +
                             "' would need a float result; convert the tensor to a float dtype "
                             "first");
  }
}

}  // namespace

TensorPtr pow_scalar(TensorPtr x, const Scalar& s, ScalarSide side) {
  require_integral_scalar(*x, s, "pow");
  if (side == ScalarSide::right && is_integer(x->dtype) && s.integer < 0) {
    throw std::runtime_error("Integers to negative integer powers are not allowed.");
  }
  return scalar_op(ElementwiseOp::POW, std::move(x), s, side);
}

TensorPtr clamp(TensorPtr x, const std::optional<Scalar>& min, const std::optional<Scalar>& max) {
  if (!min && !max)
    throw std::runtime_error("clamp(): At least one of 'min' or 'max' must not be None");
  for (const auto& bound : {min, max}) {
    if (bound) require_integral_scalar(*x, *bound, "clamp");
  }
  // The upper bound applied last wins where min > max, as in PyTorch.
  if (min) x = scalar_op(ElementwiseOp::MAXIMUM, std::move(x), *min);
  if (max) x = scalar_op(ElementwiseOp::MINIMUM, std::move(x), *max);
  return x;
}
