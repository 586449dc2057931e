// Front-ends of the matrix product and the reductions.
#include "autograd/frontends.h"
#include "autograd/routing.h"
#include "cpu/matmul.h"
#include "cpu/reductions.h"
#include "cuda/matmul.h"
#include "cuda/reductions.h"

TensorPtr matmul(TensorPtr a, TensorPtr b) {
  auto host_typed = [](const TensorPtr& x, const TensorPtr& y) {
    return x->dtype == DType::float64 ? matmul_cpu_f64(x, y) : matmul_cpu_int(x, y);
  };
  auto cuda_typed = [](const TensorPtr& x, const TensorPtr& y) {
    return x->dtype == DType::float64 ? cuda_matmul_f64(x, y) : cuda_matmul_int(x, y);
  };
  return route({"matmul", Contiguity::none}, {std::move(a), std::move(b)},
               DeviceEntries{matmul_cpu_f32, host_typed},
               DeviceEntries{cuda_matmul_f32, cuda_typed});
}

// The typed sums take no contiguity step: their backends reject strided operands.
TensorPtr sum_all(TensorPtr x) {
  return route({"sum_all", Contiguity::float32_path}, {std::move(x)},
               DeviceEntries{sum_all_cpu, sum_all_cpu_typed},
               DeviceEntries{cuda_sum_all, cuda_sum_all_typed});
}

TensorPtr sum_axis(TensorPtr x, int32_t dim, bool keepdim) {
  auto host_float32 = [=](const TensorPtr& t) { return sum_axis_cpu(t, dim, keepdim); };
  auto host_typed = [=](const TensorPtr& t) { return sum_axis_cpu_typed(t, dim, keepdim); };
  auto cuda_float32 = [=](const TensorPtr& t) { return cuda_sum_axis(t, dim, keepdim); };
  auto cuda_typed = [=](const TensorPtr& t) { return cuda_sum_axis_typed(t, dim, keepdim); };
  return route({"sum_axis", Contiguity::float32_path}, {std::move(x)},
               DeviceEntries{host_float32, host_typed}, DeviceEntries{cuda_float32, cuda_typed});
}

TensorPtr max_axis(TensorPtr x, int32_t dim, bool keepdim) {
  auto host_float32 = [=](const TensorPtr& t) { return max_axis_cpu(t, dim, keepdim).first; };
  auto host_typed = [=](const TensorPtr& t) { return max_axis_cpu_typed(t, dim, keepdim).first; };
  auto cuda_float32 = [=](const TensorPtr& t) { return cuda_max_axis(t, dim, keepdim).first; };
  auto cuda_typed = [=](const TensorPtr& t) { return cuda_max_axis_typed(t, dim, keepdim).first; };
  return route({"max_axis", Contiguity::both_paths}, {std::move(x)},
               DeviceEntries{host_float32, host_typed}, DeviceEntries{cuda_float32, cuda_typed});
}
