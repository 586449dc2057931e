// Module-level functions and attributes of `_C`.
#include <pybind11/stl.h>

#include "autograd/frontends.h"
#include "autograd/grad_mode.h"
#include "autograd/inplace.h"
#include "bindings/bindings.h"
#include "cpu/random.h"
#include "cuda/random.h"
#include "cuda/tf32.h"
#include "device/block_pool.h"
#include "device/index_errors.h"
#include "device/memory.h"
#include "tensor/block_cache.h"
#include "tensor/device_name.h"

void register_module_functions(py::module_& m) {
  m.def("_set_grad_enabled", &set_grad_enabled);
  m.def("_is_grad_enabled", &grad_enabled);
  // The fill runs inside write_in_place, so the tensor passed in is written in place and nothing
  // new is returned. pos_only makes every argument positional, so keywords such as tensor= are
  // refused.
  m.def(
      "fill_cpu_random",
      [](Tensor& t, uint64_t seed) { write_in_place(t, [&] { fill_cpu_random(t, seed); }); },
      "Fill CPU Tensor with random numbers", py::arg("tensor").none(false), py::arg("seed"),
      py::pos_only());
  m.def(
      "fill_cpu_randint",
      [](Tensor& t, int64_t low, int64_t high, uint64_t seed) {
        write_in_place(t, [&] { fill_cpu_randint(t, low, high, seed); });
      },
      "Fill CPU Tensor with random integers", py::arg("tensor").none(false), py::arg("low"),
      py::arg("high"), py::arg("seed"), py::pos_only());
  // cpu_matmul and cuda_matmul both bind the same matmul function, so the two Python names call
  // identical code.
  m.def("cpu_matmul", &matmul, "CPU matrix multiplication (autograd-aware)",
        py::arg("a").none(false), py::arg("b").none(false), py::pos_only());
  m.def("_linear", &linear_op,
        "float32 input (..., in) @ weight.T + bias, weight (out, in), bias (out,) or None: one "
        "product over all leading dimensions, starting from the bias.",
        py::arg("input").none(false), py::arg("weight").none(false), py::arg("bias").none(true),
        py::pos_only());
  // cpu_add and cpu_sub differ only in the ElementwiseOp passed to elementwise. The TensorPtr
  // arguments are taken by value, which keeps both operands alive for the call.
  m.def(
      "cpu_add", [](TensorPtr a, TensorPtr b) { return elementwise(ElementwiseOp::ADD, a, b); },
      py::arg("a").none(false), py::arg("b").none(false), py::pos_only());
  m.def(
      "cpu_sub", [](TensorPtr a, TensorPtr b) { return elementwise(ElementwiseOp::SUB, a, b); },
      py::arg("a").none(false), py::arg("b").none(false), py::pos_only());
  // Without device or requires_grad, the array becomes a CPU tensor that does not require
  // gradients.
  m.def("from_numpy", &tensor_from_numpy,
        "Create a Tensor from an existing numpy array, preserving its dtype "
        "(float32/float64/int32/int64).",
        py::arg("array"), py::arg("device") = "cpu", py::arg("requires_grad") = false);
  m.def("_device_name", &device_name,
        "The stored name of a device name callers may type: 'cpu', or 'cuda' for 'cuda' and "
        "'cuda:0'; ValueError for any other, RuntimeError for a GPU without a usable GPU.");
  m.def("is_available", &device_available,
        "Check if a CUDA-capable GPU is actually present and usable");
  m.def("device_count", &device_count, "Number of CUDA-capable GPUs detected");
  m.def(
      "im2col_1d",
      [](TensorPtr x, int32_t kernel_size, int32_t stride, int32_t padding, int32_t dilation,
         int32_t out_length) {
        // The five ints are packed in this order into the parameter braces that im2col_1d takes.
        // out_length is passed on as given and is not derived here, so the caller must supply a
        // value that agrees with the other four.
        return im2col_1d(x, {kernel_size, stride, padding, dilation, out_length});
      },
      py::arg("x").none(false), py::arg("kernel_size"), py::arg("stride"), py::arg("padding"),
      py::arg("dilation"), py::arg("out_length"));
  m.def(
      "generate_random",
      [](Tensor& t, uint64_t seed) { write_in_place(t, [&] { generate_random(t, seed); }); },
      "Fill GPU Tensor with random numbers", py::arg("tensor").none(false), py::arg("seed"),
      py::pos_only());
  m.def(
      "generate_randint",
      [](Tensor& t, int64_t low, int64_t high, uint64_t seed) {
        write_in_place(t, [&] { generate_randint(t, low, high, seed); });
      },
      py::arg("tensor").none(false), py::arg("low"), py::arg("high"), py::arg("seed"),
      py::pos_only());
  m.def("cuda_matmul", &matmul, "cuBLAS GPU matrix multiplication", py::arg("a").none(false),
        py::arg("b").none(false), py::pos_only());
  m.def(
      "empty_cache",
      [] {
        // The GPU block cache is released first, then the pooled device memory, then the host's
        // cache of released blocks.
        gpu_block_cache().empty();
        pooled_device_empty();
        host_block_cache().empty();
        raise_device_index_error();  // the frees waited for the device
      },
      "Release cached GPU memory and the host's cache of released blocks");
  m.def("_set_tf32_enabled", &set_tf32_enabled);
  m.def("_get_tf32_enabled", &tf32_enabled);
  m.def("_synchronize", &device_synchronize);
  // Without delta, the call runs with delta 1.0.
  m.def("_huber_loss_fused", &huber_loss, py::arg("pred").none(false),
        py::arg("target").none(false), py::arg("delta") = 1.0f);
  m.def("_cross_entropy_fused", &cross_entropy, py::arg("logits").none(false),
        py::arg("onehot").none(false));
  // The hit and miss counters of the GPU block cache are read at the time of the call and returned
  // as a (hits, misses) tuple; reading them does not reset them.
  m.def("_allocator_stats", [] {
    const GpuBlockCache& cache = gpu_block_cache();
    return py::make_tuple(cache.hits, cache.misses);
  });
  // HAS_CUDA and HAS_CUDNN are set to true without any check at import; is_available reports
  // whether a GPU is actually usable.
  m.attr("HAS_CUDA") = true;
  m.def("conv1d_cudnn", &conv1d_cudnn, py::arg("x").none(false), py::arg("w").none(false),
        py::arg("stride"), py::arg("padding"), py::arg("dilation"));
  m.def("_set_cudnn_tf32_enabled", &set_cudnn_tf32_enabled);
  m.def("_get_cudnn_tf32_enabled", &cudnn_tf32_enabled);
  m.attr("HAS_CUDNN") = true;
}
