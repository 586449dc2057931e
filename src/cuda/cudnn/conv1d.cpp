// cuDNN 1-D convolution: the process-wide handle, one algorithm cache per pass keyed by the
// problem configuration, the shared search workspace, and the three passes. A cache miss builds
// the configuration's descriptors, lets cuDNN time its candidates on the real operands, and keeps
// the first successful candidate; every call then runs the pass with alpha 1 and beta 0, so
// results are overwritten, never accumulated.
#include "cuda/cudnn/conv1d.h"

#include <cuda_runtime.h>
#include <cudnn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "cuda/tf32.h"

namespace {

constexpr int kRequestedAlgorithms = 8;
constexpr size_t kSearchWorkspaceCap = size_t{1} << 30;

void check(cudnnStatus_t status, const char* label) {
  if (status != CUDNN_STATUS_SUCCESS) {
    throw std::runtime_error(std::string("cuDNN error in ") + label + ": " +
                             cudnnGetErrorString(status));
  }
}

// Created on first use; a failed creation throws and is retried by the next call. Destroyed with
// the other static objects at process exit.
struct Handle {
  cudnnHandle_t handle = nullptr;
  Handle() {
    if (cudnnCreate(&handle) != CUDNN_STATUS_SUCCESS) {
      throw std::runtime_error(
          "cudnnCreate failed \u2014 is libcudnn installed and does its version match your CUDA "
          "toolkit?");
    }
  }
  ~Handle() { cudnnDestroy(handle); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

cudnnHandle_t cudnn_handle() {
  static Handle handle;  // thread-safe one-time initialisation
  return handle.handle;
}

// The four descriptors of one configuration. Whatever was created is destroyed with the owner,
// so a failure half-way through building or searching leaks nothing; cached entries are never
// destroyed.
struct Descriptors {
  cudnnTensorDescriptor_t x = nullptr;
  cudnnTensorDescriptor_t y = nullptr;
  cudnnFilterDescriptor_t w = nullptr;
  cudnnConvolutionDescriptor_t conv = nullptr;

  Descriptors() = default;
  Descriptors(Descriptors&& other) noexcept
      : x(std::exchange(other.x, nullptr)),
        y(std::exchange(other.y, nullptr)),
        w(std::exchange(other.w, nullptr)),
        conv(std::exchange(other.conv, nullptr)) {}
  Descriptors& operator=(Descriptors&&) = delete;
  ~Descriptors() {
    if (x) cudnnDestroyTensorDescriptor(x);
    if (y) cudnnDestroyTensorDescriptor(y);
    if (w) cudnnDestroyFilterDescriptor(w);
    if (conv) cudnnDestroyConvolutionDescriptor(conv);
  }
};

// The descriptor is stored only once created, so a failed creation leaves nothing to destroy.
template <typename Desc>
void create_descriptor(cudnnStatus_t (*create)(Desc*), Desc* slot, const char* label) {
  Desc desc = nullptr;
  check(create(&desc), label);
  *slot = desc;
}

// Input (N, C_in, 1, L_in), output (N, C_out, 1, L_out), filter (C_out, C_in, 1, K), and the
// convolution along the width with the given math type.
Descriptors make_descriptors(const Conv1dProblem& p, cudnnMathType_t math) {
  Descriptors d;
  create_descriptor(cudnnCreateTensorDescriptor, &d.x, "create xDesc");
  create_descriptor(cudnnCreateTensorDescriptor, &d.y, "create yDesc");
  create_descriptor(cudnnCreateFilterDescriptor, &d.w, "create wDesc");
  create_descriptor(cudnnCreateConvolutionDescriptor, &d.conv, "create convDesc");
  check(
      cudnnSetTensor4dDescriptor(d.x, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, p.n, p.c_in, 1, p.l_in),
      "set xDesc");
  check(cudnnSetTensor4dDescriptor(d.y, CUDNN_TENSOR_NCHW, CUDNN_DATA_FLOAT, p.n, p.c_out, 1,
                                   p.l_out),
        "set yDesc");
  check(
      cudnnSetFilter4dDescriptor(d.w, CUDNN_DATA_FLOAT, CUDNN_TENSOR_NCHW, p.c_out, p.c_in, 1, p.k),
      "set wDesc");
  check(cudnnSetConvolution2dDescriptor(d.conv, 0, p.padding, 1, p.stride, 1, p.dilation,
                                        CUDNN_CROSS_CORRELATION, CUDNN_DATA_FLOAT),
        "set convDesc");
  check(cudnnSetConvolutionMathType(d.conv, math), "set math type");
  return d;
}

// What distinguishes the three passes: their cuDNN types and calls, labels, the switch that
// picks their math type and their result shape. Each pass has two operands, a and b, and
// writes out: forward (x, w) -> y, backward-data (w, dy) -> dx, backward-filter (x, dy) -> dw.
struct ForwardPass {
  using Algo = cudnnConvolutionFwdAlgo_t;
  using Perf = cudnnConvolutionFwdAlgoPerf_t;
  static constexpr Conv1dPass pass = Conv1dPass::forward;
  static constexpr const char* name = "forward";
  static constexpr const char* find_label = "find fwd algo (Ex)";
  static constexpr const char* workspace_label = "get fwd workspace size";
  static constexpr const char* run_label = "conv forward";
  static bool tf32() { return cudnn_tf32_enabled(); }
  static Shape result_shape(const Conv1dProblem& p) { return {p.n, p.c_out, p.l_out}; }

  static cudnnStatus_t find(cudnnHandle_t h, const Descriptors& d, const float* x, const float* w,
                            float* y, int* returned, Perf* results, void* ws, size_t ws_bytes) {
    return cudnnFindConvolutionForwardAlgorithmEx(
        h, d.x, x, d.w, w, d.conv, d.y, y, kRequestedAlgorithms, returned, results, ws, ws_bytes);
  }
  static cudnnStatus_t workspace_size(cudnnHandle_t h, const Descriptors& d, Algo algo,
                                      size_t* bytes) {
    return cudnnGetConvolutionForwardWorkspaceSize(h, d.x, d.w, d.conv, d.y, algo, bytes);
  }
  static cudnnStatus_t run(cudnnHandle_t h, const Descriptors& d, Algo algo, const float* x,
                           const float* w, float* y, void* ws, size_t ws_bytes, const float* alpha,
                           const float* beta) {
    return cudnnConvolutionForward(h, alpha, d.x, x, d.w, w, d.conv, algo, ws, ws_bytes, beta, d.y,
                                   y);
  }
};

struct BackwardDataPass {
  using Algo = cudnnConvolutionBwdDataAlgo_t;
  using Perf = cudnnConvolutionBwdDataAlgoPerf_t;
  static constexpr Conv1dPass pass = Conv1dPass::backward_data;
  static constexpr const char* name = "backward-data";
  static constexpr const char* find_label = "find bwd-data algo (Ex)";
  static constexpr const char* workspace_label = "get bwd-data workspace size";
  static constexpr const char* run_label = "conv backward data";
  static bool tf32() { return tf32_enabled(); }
  static Shape result_shape(const Conv1dProblem& p) { return {p.n, p.c_in, p.l_in}; }

  static cudnnStatus_t find(cudnnHandle_t h, const Descriptors& d, const float* w, const float* dy,
                            float* dx, int* returned, Perf* results, void* ws, size_t ws_bytes) {
    return cudnnFindConvolutionBackwardDataAlgorithmEx(
        h, d.w, w, d.y, dy, d.conv, d.x, dx, kRequestedAlgorithms, returned, results, ws, ws_bytes);
  }
  static cudnnStatus_t workspace_size(cudnnHandle_t h, const Descriptors& d, Algo algo,
                                      size_t* bytes) {
    return cudnnGetConvolutionBackwardDataWorkspaceSize(h, d.w, d.y, d.conv, d.x, algo, bytes);
  }
  static cudnnStatus_t run(cudnnHandle_t h, const Descriptors& d, Algo algo, const float* w,
                           const float* dy, float* dx, void* ws, size_t ws_bytes,
                           const float* alpha, const float* beta) {
    return cudnnConvolutionBackwardData(h, alpha, d.w, w, d.y, dy, d.conv, algo, ws, ws_bytes, beta,
                                        d.x, dx);
  }
};

struct BackwardFilterPass {
  using Algo = cudnnConvolutionBwdFilterAlgo_t;
  using Perf = cudnnConvolutionBwdFilterAlgoPerf_t;
  static constexpr Conv1dPass pass = Conv1dPass::backward_filter;
  static constexpr const char* name = "backward-filter";
  static constexpr const char* find_label = "find bwd-filter algo (Ex)";
  static constexpr const char* workspace_label = "get bwd-filter workspace size";
  static constexpr const char* run_label = "conv backward filter";
  static bool tf32() { return tf32_enabled(); }
  static Shape result_shape(const Conv1dProblem& p) { return {p.c_out, p.c_in, p.k}; }

  static cudnnStatus_t find(cudnnHandle_t h, const Descriptors& d, const float* x, const float* dy,
                            float* dw, int* returned, Perf* results, void* ws, size_t ws_bytes) {
    return cudnnFindConvolutionBackwardFilterAlgorithmEx(
        h, d.x, x, d.y, dy, d.conv, d.w, dw, kRequestedAlgorithms, returned, results, ws, ws_bytes);
  }
  static cudnnStatus_t workspace_size(cudnnHandle_t h, const Descriptors& d, Algo algo,
                                      size_t* bytes) {
    return cudnnGetConvolutionBackwardFilterWorkspaceSize(h, d.x, d.y, d.conv, d.w, algo, bytes);
  }
  static cudnnStatus_t run(cudnnHandle_t h, const Descriptors& d, Algo algo, const float* x,
                           const float* dy, float* dw, void* ws, size_t ws_bytes,
                           const float* alpha, const float* beta) {
    return cudnnConvolutionBackwardFilter(h, alpha, d.x, x, d.y, dy, d.conv, algo, ws, ws_bytes,
                                          beta, d.w, dw);
  }
};

using Key = std::array<int32_t, 9>;

Key key_of(const Conv1dProblem& p) {
  return {p.n, p.c_in, p.l_in, p.c_out, p.k, p.stride, p.padding, p.dilation, p.l_out};
}

struct KeyHash {
  size_t operator()(const Key& key) const {
    size_t h = 0;
    for (int32_t v : key) h = h * 1000003u ^ std::hash<int32_t>{}(v);
    return h;
  }
};

template <typename Pass>
struct Entry {
  Descriptors desc;
  typename Pass::Algo algo;
  TensorPtr workspace;  // empty when the algorithm needs none
  Conv1dChoice choice;
};

template <typename Pass>
using Cache = std::unordered_map<Key, Entry<Pass>, KeyHash>;

template <typename Pass>
Cache<Pass>& cache_of() {
  // Never destroyed: entries hold workspace tensors whose blocks would go back to the block
  // cache after it may itself be gone, and the driver reclaims device memory at exit anyway.
  static Cache<Pass>* cache = new Cache<Pass>();
  return *cache;
}

// Shared by every search: half of the free device memory at the first search, at most 1 GiB
// (and at least one element, so that a nearly full device still gets a valid tensor).
const Tensor& search_workspace() {
  static TensorPtr* workspace = new TensorPtr();  // kept until exit, like the caches
  if (!*workspace) {
    size_t free_bytes = 0, total_bytes = 0;
    cudaMemGetInfo(&free_bytes, &total_bytes);
    const size_t bytes = std::min(free_bytes / 2, kSearchWorkspaceCap);
    *workspace = new_tensor({static_cast<int32_t>(std::max<size_t>(bytes / 4, 1))}, "cuda");
  }
  return **workspace;
}

template <typename Perf>
const Perf& first_success(const Perf* results, int returned, const char* pass) {
  if (returned <= 0) {
    throw std::runtime_error(std::string("conv1d_cudnn: no ") + pass +
                             " algorithm candidates succeeded during search.");
  }
  const Perf* end = results + std::min(returned, kRequestedAlgorithms);
  const Perf* chosen = std::find_if(
      results, end, [](const Perf& perf) { return perf.status == CUDNN_STATUS_SUCCESS; });
  if (chosen == end) {
    throw std::runtime_error(std::string("conv1d_cudnn: all ") + pass +
                             " algorithm candidates reported failure status.");
  }
  return *chosen;
}

// A float32 device tensor of ceil(bytes / 4) elements; empty for 0 bytes.
TensorPtr workspace_tensor(size_t bytes) {
  if (bytes == 0) return nullptr;
  const size_t count = (bytes + 3) / 4;
  if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::runtime_error("conv1d_cudnn: the chosen algorithm needs a workspace of " +
                             std::to_string(bytes) + " bytes, more than one tensor can hold");
  }
  return new_tensor({static_cast<int32_t>(count)}, "cuda");
}

// A cache miss: descriptors, the timed search on the real operands into a scratch result, and
// the chosen algorithm's own workspace. A failure anywhere leaves no entry and nothing allocated.
template <typename Pass>
Entry<Pass> search(cudnnHandle_t h, const Conv1dProblem& p, const float* a, const float* b) {
  const cudnnMathType_t math = Pass::tf32() ? CUDNN_TENSOR_OP_MATH : CUDNN_FMA_MATH;
  Descriptors desc = make_descriptors(p, math);
  const TensorPtr scratch = new_tensor(Pass::result_shape(p), "cuda");
  const Tensor& ws = search_workspace();
  typename Pass::Perf results[kRequestedAlgorithms] = {};
  int returned = 0;
  check(Pass::find(h, desc, a, b, data_f32(*scratch), &returned, results, ws.data,
                   static_cast<size_t>(ws.size) * 4),
        Pass::find_label);
  const typename Pass::Perf& chosen = first_success(results, returned, Pass::name);
  if constexpr (Pass::pass == Conv1dPass::forward) {
    std::fprintf(stderr,
                 "[conv1d_cudnn] shape=(%d,%d,%d)->(%d,%d,%d) K=%d chosen algo=%d time=%.4fms "
                 "workspace=%zuMB\n",
                 p.n, p.c_in, p.l_in, p.n, p.c_out, p.l_out, p.k, static_cast<int>(chosen.algo),
                 static_cast<double>(chosen.time), static_cast<size_t>(chosen.memory) >> 20);
    std::fflush(stderr);
  }
  size_t bytes = 0;
  check(Pass::workspace_size(h, desc, chosen.algo, &bytes), Pass::workspace_label);
  TensorPtr workspace = workspace_tensor(bytes);
  const Conv1dChoice choice{static_cast<int32_t>(chosen.algo),
                            static_cast<int32_t>(chosen.mathType),
                            workspace ? static_cast<size_t>(workspace->size) * 4 : 0};
  return {std::move(desc), chosen.algo, std::move(workspace), choice};
}

// The passes read their operands as dense float32 device arrays of the configuration's shapes;
// anything else would be read out of bounds or from the wrong memory.
void require_operand(const Tensor& t, const Shape& shape, const char* role) {
  if (t.is_cuda() && t.is_contiguous() && t.shape == shape) return;
  throw std::invalid_argument(
      std::string("conv1d_cudnn: expected the ") + role + " as a contiguous tensor of shape " +
      shape_text(shape) + " on device='cuda', got a " +
      (t.is_contiguous() ? "contiguous" : "non-contiguous") + " tensor of shape " +
      shape_text(t.shape) + " on device '" + t.device + "'");
}

template <typename Pass>
TensorPtr run_pass(const Conv1dProblem& p, const Tensor& a, const Tensor& b) {
  const cudnnHandle_t h = cudnn_handle();
  const float* a_data = data_f32(a);
  const float* b_data = data_f32(b);
  Cache<Pass>& cache = cache_of<Pass>();
  const Key key = key_of(p);
  auto found = cache.find(key);
  if (found == cache.end()) found = cache.emplace(key, search<Pass>(h, p, a_data, b_data)).first;
  const Entry<Pass>& entry = found->second;

  TensorPtr out = new_tensor(Pass::result_shape(p), "cuda");
  const float alpha = 1.0f, beta = 0.0f;
  void* ws = entry.workspace ? entry.workspace->data : nullptr;
  check(Pass::run(h, entry.desc, entry.algo, a_data, b_data, data_f32(*out), ws,
                  entry.choice.workspace_bytes, &alpha, &beta),
        Pass::run_label);
  return out;
}

template <typename Pass>
const Conv1dChoice* cached_choice(const Conv1dProblem& p) {
  const Cache<Pass>& cache = cache_of<Pass>();
  auto found = cache.find(key_of(p));
  return found == cache.end() ? nullptr : &found->second.choice;
}

}  // namespace

void require_conv1d_rank(const Tensor& t, Conv1dOperand operand) {
  if (t.shape.size() == 3) return;
  const char* layout = operand == Conv1dOperand::input
                           ? "input of shape (batch, channels, length)"
                           : "weight of shape (out_channels, in_channels, kernel_size)";
  throw std::invalid_argument(std::string("conv1d_cudnn: expected ") + layout + ", got rank " +
                              std::to_string(t.shape.size()));
}

TensorPtr cuda_conv1d_forward(const TensorPtr& x, const TensorPtr& w, int32_t stride,
                              int32_t padding, int32_t dilation, int32_t l_out) {
  require_conv1d_rank(*x, Conv1dOperand::input);
  require_conv1d_rank(*w, Conv1dOperand::weight);
  const Conv1dProblem p{x->shape[0], x->shape[1], x->shape[2], w->shape[0], w->shape[2],
                        stride,      padding,     dilation,    l_out};
  require_operand(*x, {p.n, p.c_in, p.l_in}, "input");
  require_operand(*w, {p.c_out, p.c_in, p.k}, "weight");
  return run_pass<ForwardPass>(p, *x, *w);
}

TensorPtr cuda_conv1d_backward_data(const TensorPtr& dy, const TensorPtr& w, int32_t n,
                                    int32_t c_in, int32_t l_in, int32_t stride, int32_t padding,
                                    int32_t dilation, int32_t l_out) {
  require_conv1d_rank(*w, Conv1dOperand::weight);
  const Conv1dProblem p{n, c_in, l_in, w->shape[0], w->shape[2], stride, padding, dilation, l_out};
  require_operand(*dy, {p.n, p.c_out, p.l_out}, "output gradient");
  require_operand(*w, {p.c_out, p.c_in, p.k}, "weight");
  return run_pass<BackwardDataPass>(p, *w, *dy);
}

TensorPtr cuda_conv1d_backward_filter(const TensorPtr& x, const TensorPtr& dy, int32_t c_out,
                                      int32_t k, int32_t stride, int32_t padding, int32_t dilation,
                                      int32_t l_out) {
  require_conv1d_rank(*x, Conv1dOperand::input);
  const Conv1dProblem p{x->shape[0], x->shape[1], x->shape[2], c_out, k,
                        stride,      padding,     dilation,    l_out};
  require_operand(*x, {p.n, p.c_in, p.l_in}, "input");
  require_operand(*dy, {p.n, p.c_out, p.l_out}, "output gradient");
  return run_pass<BackwardFilterPass>(p, *x, *dy);
}

const Conv1dChoice* cached_conv1d_choice(Conv1dPass pass, const Conv1dProblem& problem) {
  switch (pass) {
    case Conv1dPass::forward:
      return cached_choice<ForwardPass>(problem);
    case Conv1dPass::backward_data:
      return cached_choice<BackwardDataPass>(problem);
    case Conv1dPass::backward_filter:
      return cached_choice<BackwardFilterPass>(problem);
  }
  return nullptr;
}
