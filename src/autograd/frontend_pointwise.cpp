// Front-ends of the pointwise operations: activations, unary functions, and arithmetic with a
// scalar or a second tensor.
#include <stdexcept>
#include <string>

#include "autograd/frontends.h"
#include "autograd/routing.h"
#include "cpu/elementwise.h"
#include "cpu/unary.h"
#include "cuda/elementwise.h"
#include "cuda/scalar.h"
#include "cuda/unary.h"
#include "tensor/copy.h"

namespace {

const char* scalar_op_name(ElementwiseOp op) {
  constexpr const char* names[] = {"add_scalar", "sub_scalar", "mul_scalar", "div_scalar"};
  return names[static_cast<int32_t>(op)];
}

}  // namespace

TensorPtr relu(TensorPtr x) {
  return route({"relu", Contiguity::both_paths}, {std::move(x)},
               DeviceEntries{relu_cpu, relu_cpu_typed}, DeviceEntries{cuda_relu, cuda_relu_typed});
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
  return route({"leaky_relu", Contiguity::both_paths}, {std::move(x)},
               DeviceEntries{host_float32, host_typed}, DeviceEntries{cuda_float32, cuda_typed});
}

TensorPtr abs_op(TensorPtr x) {
  return route({"abs", Contiguity::both_paths}, {std::move(x)},
               DeviceEntries{abs_cpu, abs_cpu_typed}, DeviceEntries{cuda_abs, cuda_abs_typed});
}

TensorPtr sign(TensorPtr x) {
  return route({"sign", Contiguity::both_paths}, {std::move(x)},
               DeviceEntries{sign_cpu, sign_cpu_typed}, DeviceEntries{cuda_sign, cuda_sign_typed});
}

// sigmoid, tanh, exp and log have no typed path: the float32 entry rejects other dtypes.
TensorPtr sigmoid(TensorPtr x) {
  return route({"sigmoid", Contiguity::both_paths}, {std::move(x)}, DeviceEntries{sigmoid_cpu},
               DeviceEntries{cuda_sigmoid});
}
TensorPtr tanh_op(TensorPtr x) {
  return route({"tanh", Contiguity::both_paths}, {std::move(x)}, DeviceEntries{tanh_cpu},
               DeviceEntries{cuda_tanh});
}
TensorPtr exp_op(TensorPtr x) {
  return route({"exp", Contiguity::both_paths}, {std::move(x)}, DeviceEntries{exp_cpu},
               DeviceEntries{cuda_exp});
}
TensorPtr log_op(TensorPtr x) {
  return route({"log", Contiguity::both_paths}, {std::move(x)}, DeviceEntries{log_cpu},
               DeviceEntries{cuda_log});
}

// float64 takes the typed path; integers have no square root.
TensorPtr sqrt_op(TensorPtr x) {
  if (is_integer(x->dtype)) {
    throw std::runtime_error(std::string("sqrt(): dtype '") + dtype_name(x->dtype) +
                             "' is not supported. Use a float dtype.");
  }
  return route({"sqrt", Contiguity::both_paths}, {std::move(x)},
               DeviceEntries{sqrt_cpu, sqrt_cpu_f64}, DeviceEntries{cuda_sqrt, cuda_sqrt_f64});
}

TensorPtr scalar_op(ElementwiseOp op, TensorPtr x, float s) {
  auto host_float32 = [op, s](const TensorPtr& t) { return scalar_op_cpu_f32(op, t, s); };
  auto host_typed = [op, s](const TensorPtr& t) { return scalar_op_cpu_typed(op, t, s); };
  auto cuda_float32 = [op, s](const TensorPtr& t) { return cuda_scalar_op_f32(op, t, s); };
  auto cuda_typed = [op, s](const TensorPtr& t) {
    return cuda_scalar_op_typed(op, t, static_cast<double>(s));
  };
  return route({scalar_op_name(op), Contiguity::none}, {std::move(x)},
               DeviceEntries{host_float32, host_typed}, DeviceEntries{cuda_float32, cuda_typed});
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
  return route({op_name(op), Contiguity::none}, {std::move(a), std::move(b)},
               DeviceEntries{host_float32, host_typed}, DeviceEntries{cuda_float32, cuda_typed});
}

// No gate and no routing: the tensor-level copy handles every dtype on both devices.
TensorPtr contiguous_op(TensorPtr x) {
  return contiguous(x);
}
