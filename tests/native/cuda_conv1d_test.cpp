// The cuDNN convolution passes that Python cannot reach yet (backward-data and backward-filter)
// against a direct computation of their sums, and the cache behaviour only native code can see:
// the math type each configuration was searched with, the choice kept on a repeat, and the size
// of the search workspace.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "cuda/cudnn/conv1d.h"
#include "cuda/tf32.h"
#include "device/memory.h"
#include "helpers.h"
#include "tensor/block_cache.h"
#include "tensor/copy.h"

// The emulator's knobs; weak, so that they are null in the real build.
extern "C" {
void gpuemu_set_total_memory(unsigned long long bytes) __attribute__((weak));
void gpuemu_fail_next_call(const char* function, int status) __attribute__((weak));
void gpuemu_cudnn_search_outcome(int outcome) __attribute__((weak));
void gpuemu_clear_faults(void) __attribute__((weak));
long gpuemu_live_allocations(void) __attribute__((weak));
}

namespace {

using Values = std::vector<float>;

constexpr int32_t kTensorOpMath = 1;  // CUDNN_TENSOR_OP_MATH
constexpr int32_t kFmaMath = 3;       // CUDNN_FMA_MATH

int32_t output_length(const Conv1dProblem& p) {
  return (2 * p.padding + p.l_in - p.dilation * (p.k - 1) - 1) / p.stride + 1;
}

// {N, C_in, L_in, C_out, K, stride, padding, dilation} with L_out filled in.
Conv1dProblem problem(Conv1dProblem p) {
  p.l_out = output_length(p);
  return p;
}

// Small integers, so every product and sum is exact in float32 (and in TF32).
TensorPtr gpu_values(const Shape& shape, int32_t seed) {
  TensorPtr t = new_tensor(shape, "cpu");
  float* data = data_f32(*t);
  for (int32_t i = 0; i < t->size; ++i) data[i] = static_cast<float>((i * 7 + seed) % 9 - 4);
  return to_device(t, "cuda");
}

Values host_values(const TensorPtr& t) {
  return values_of(*to_device(t, "cpu"));
}

// Leaves a released block of `count` elements holding garbage on top of the block cache, so the
// next result of that size starts from it.
void leave_stale_block(int32_t count) {
  TensorPtr stale = gpu_values({count}, 0);
  const std::vector<float> garbage(static_cast<size_t>(count), 1.0e6f);
  copy_to_device(stale->data, garbage.data(), garbage.size() * sizeof(float));
}

// Exact on the emulator; cuDNN's FFT and Winograd algorithms may round on a real GPU.
void expect_close(const Values& actual, const Values& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], 1e-3f * (1.0f + std::fabs(expected[i]))) << "at " << i;
  }
}

struct Operands {
  TensorPtr x, w, dy;
};

Operands operands_for(const Conv1dProblem& p) {
  return {gpu_values({p.n, p.c_in, p.l_in}, 1), gpu_values({p.c_out, p.c_in, p.k}, 2),
          gpu_values({p.n, p.c_out, p.l_out}, 3)};
}

// Calls tap(x index, w index, y index) for every product term of the convolution.
template <typename Tap>
void for_each_tap(const Conv1dProblem& p, Tap tap) {
  for (int32_t n = 0; n < p.n; ++n)
    for (int32_t o = 0; o < p.c_out; ++o)
      for (int32_t t = 0; t < p.l_out; ++t)
        for (int32_t c = 0; c < p.c_in; ++c)
          for (int32_t k = 0; k < p.k; ++k) {
            const int32_t i = t * p.stride - p.padding + k * p.dilation;
            if (i < 0 || i >= p.l_in) continue;
            tap((n * p.c_in + c) * p.l_in + i, (o * p.c_in + c) * p.k + k,
                (n * p.c_out + o) * p.l_out + t);
          }
}

Values backward_data_reference(const Conv1dProblem& p, const Values& w, const Values& dy) {
  Values dx(static_cast<size_t>(p.n * p.c_in * p.l_in), 0.0f);
  for_each_tap(p, [&](int32_t xi, int32_t wi, int32_t yi) { dx[xi] += w[wi] * dy[yi]; });
  return dx;
}

Values backward_filter_reference(const Conv1dProblem& p, const Values& x, const Values& dy) {
  Values dw(static_cast<size_t>(p.c_out * p.c_in * p.k), 0.0f);
  for_each_tap(p, [&](int32_t xi, int32_t wi, int32_t yi) { dw[wi] += x[xi] * dy[yi]; });
  return dw;
}

TensorPtr backward_data(const Conv1dProblem& p, const Operands& o) {
  return cuda_conv1d_backward_data(o.dy, o.w, p.n, p.c_in, p.l_in, p.stride, p.padding, p.dilation,
                                   p.l_out);
}

TensorPtr backward_filter(const Conv1dProblem& p, const Operands& o) {
  return cuda_conv1d_backward_filter(o.x, o.dy, p.c_out, p.k, p.stride, p.padding, p.dilation,
                                     p.l_out);
}

TensorPtr forward(const Conv1dProblem& p, const Operands& o) {
  return cuda_conv1d_forward(o.x, o.w, p.stride, p.padding, p.dilation, p.l_out);
}

// Whether GPU tests can run. On the emulator, the device is made small first, so that the
// process's search workspace (half the free memory at the first search) stays a few MiB.
bool gpu_ready() {
  if (!device_available()) return false;
  if (gpuemu_set_total_memory != nullptr) gpuemu_set_total_memory(64ull << 20);
  return true;
}

class CudnnConv1d : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gpu_ready()) GTEST_SKIP() << "no usable GPU in this build";
  }
};

class CudnnConv1dEmulated : public ::testing::Test {
 protected:
  void SetUp() override {
    if (gpuemu_clear_faults == nullptr || !gpu_ready()) GTEST_SKIP() << "needs the GPU emulator";
  }
  void TearDown() override {
    if (gpuemu_clear_faults != nullptr) gpuemu_clear_faults();
  }
};

class CudnnConv1dBackward : public ::testing::TestWithParam<Conv1dProblem> {
 protected:
  void SetUp() override {
    if (!gpu_ready()) GTEST_SKIP() << "no usable GPU in this build";
  }
};

}  // namespace

TEST_P(CudnnConv1dBackward, MatchesTheDirectSums) {
  const Conv1dProblem p = problem(GetParam());
  const Operands o = operands_for(p);
  expect_close(host_values(backward_data(p, o)),
               backward_data_reference(p, host_values(o.w), host_values(o.dy)));
  expect_close(host_values(backward_filter(p, o)),
               backward_filter_reference(p, host_values(o.x), host_values(o.dy)));
}

// Plain windows, padding, stride (with positions no window reaches), dilation, a one-tap kernel,
// and a window as long as the padded signal.
INSTANTIATE_TEST_SUITE_P(Problems, CudnnConv1dBackward,
                         ::testing::Values(Conv1dProblem{1, 1, 5, 1, 3, 1, 0, 1, 0},
                                           Conv1dProblem{2, 3, 7, 4, 3, 1, 1, 1, 0},
                                           Conv1dProblem{2, 2, 10, 3, 2, 3, 0, 1, 0},
                                           Conv1dProblem{1, 3, 11, 2, 3, 2, 2, 2, 0},
                                           Conv1dProblem{3, 2, 6, 2, 1, 2, 1, 1, 0},
                                           Conv1dProblem{2, 2, 4, 3, 6, 1, 1, 1, 0}));

TEST_F(CudnnConv1d, BackwardResultsOverwriteStaleMemory) {
  const Conv1dProblem p = problem({2, 3, 9, 2, 3, 2, 1, 1, 0});
  const Operands o = operands_for(p);
  const Values dx = backward_data_reference(p, host_values(o.w), host_values(o.dy));
  const Values dw = backward_filter_reference(p, host_values(o.x), host_values(o.dy));
  backward_data(p, o);  // both configurations are cached from here on
  backward_filter(p, o);
  leave_stale_block(p.n * p.c_in * p.l_in);
  expect_close(host_values(backward_data(p, o)), dx);
  leave_stale_block(p.c_out * p.c_in * p.k);
  expect_close(host_values(backward_filter(p, o)), dw);
}

TEST_F(CudnnConv1d, OnlyNewForwardConfigurationsAreLogged) {
  const Conv1dProblem p = problem({2, 2, 13, 3, 3, 1, 0, 1, 0});
  const Operands o = operands_for(p);
  ::testing::internal::CaptureStderr();
  backward_data(p, o);
  backward_filter(p, o);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ::testing::internal::CaptureStderr();
  forward(p, o);
  forward(p, o);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.rfind("[conv1d_cudnn] shape=(2,2,13)->(2,3,11) K=3 chosen algo=", 0), 0u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(CudnnConv1d, ARepeatKeepsTheChoiceAndANewBatchSizeSearchesAgain) {
  Conv1dProblem p = problem({2, 3, 12, 2, 3, 1, 1, 1, 0});
  Operands o = operands_for(p);
  for (Conv1dPass pass :
       {Conv1dPass::forward, Conv1dPass::backward_data, Conv1dPass::backward_filter}) {
    EXPECT_EQ(cached_conv1d_choice(pass, p), nullptr);
  }
  forward(p, o);
  backward_data(p, o);
  backward_filter(p, o);
  const Conv1dChoice* fwd = cached_conv1d_choice(Conv1dPass::forward, p);
  const Conv1dChoice* data = cached_conv1d_choice(Conv1dPass::backward_data, p);
  const Conv1dChoice* filter = cached_conv1d_choice(Conv1dPass::backward_filter, p);
  ASSERT_NE(fwd, nullptr);
  ASSERT_NE(data, nullptr);
  ASSERT_NE(filter, nullptr);
  const Conv1dChoice before = *fwd;
  forward(p, o);
  EXPECT_EQ(cached_conv1d_choice(Conv1dPass::forward, p), fwd);
  EXPECT_EQ(fwd->algo, before.algo);
  EXPECT_EQ(fwd->workspace_bytes, before.workspace_bytes);

  p.n = 3;  // only the batch size changes: a configuration of its own
  EXPECT_EQ(cached_conv1d_choice(Conv1dPass::forward, p), nullptr);
  o = operands_for(p);
  forward(p, o);
  EXPECT_NE(cached_conv1d_choice(Conv1dPass::forward, p), nullptr);
  EXPECT_NE(cached_conv1d_choice(Conv1dPass::forward, p), fwd);
}

// The forward pass follows the cuDNN switch and the backward passes the general one; an entry
// keeps the math type it was searched with when a switch changes later.
TEST_F(CudnnConv1d, MathTypeComesFromThePassSwitchAtSearchTime) {
  const Conv1dProblem first = problem({1, 2, 15, 2, 3, 1, 0, 1, 0});
  const Conv1dProblem second = problem({1, 2, 16, 2, 3, 1, 0, 1, 0});
  const Operands a = operands_for(first), b = operands_for(second);
  ASSERT_FALSE(tf32_enabled());
  ASSERT_TRUE(cudnn_tf32_enabled());

  forward(first, a);
  backward_data(first, a);
  backward_filter(first, a);
  EXPECT_EQ(cached_conv1d_choice(Conv1dPass::forward, first)->math_type, kTensorOpMath);
  EXPECT_EQ(cached_conv1d_choice(Conv1dPass::backward_data, first)->math_type, kFmaMath);
  EXPECT_EQ(cached_conv1d_choice(Conv1dPass::backward_filter, first)->math_type, kFmaMath);

  set_cudnn_tf32_enabled(false);
  set_tf32_enabled(true);
  forward(first, a);
  EXPECT_EQ(cached_conv1d_choice(Conv1dPass::forward, first)->math_type, kTensorOpMath);
  forward(second, b);
  backward_data(second, b);
  backward_filter(second, b);
  set_cudnn_tf32_enabled(true);
  set_tf32_enabled(false);
  EXPECT_EQ(cached_conv1d_choice(Conv1dPass::forward, second)->math_type, kFmaMath);
  EXPECT_EQ(cached_conv1d_choice(Conv1dPass::backward_data, second)->math_type, kTensorOpMath);
  EXPECT_EQ(cached_conv1d_choice(Conv1dPass::backward_filter, second)->math_type, kTensorOpMath);
}

TEST_F(CudnnConv1d, BackwardOperandsMustMatchTheConfiguration) {
  const Conv1dProblem p = problem({2, 3, 8, 2, 3, 1, 0, 1, 0});
  const Operands o = operands_for(p);
  const Operands bad_dy{o.x, o.w, gpu_values({p.n, p.c_out, p.l_out + 1}, 0)};
  EXPECT_THROW(backward_data(p, bad_dy), std::invalid_argument);
  EXPECT_THROW(backward_filter(p, bad_dy), std::invalid_argument);
  const Operands host_dy{o.x, o.w, to_device(o.dy, "cpu")};
  EXPECT_THROW(backward_data(p, host_dy), std::invalid_argument);
  // dy viewed with its last two dimensions swapped: the right shape, but strided.
  TensorPtr swapped = gpu_values({p.n, p.l_out, p.c_out}, 0);
  const Operands strided_dy{
      o.x, o.w, make_view(swapped, 0, {p.n, p.c_out, p.l_out}, {p.c_out * p.l_out, 1, p.c_out})};
  EXPECT_THROW(backward_filter(p, strided_dy), std::invalid_argument);
  TensorPtr dy64 = new_tensor({p.n, p.c_out, p.l_out}, "cuda", DType::float64);
  EXPECT_THROW(backward_data(p, {o.x, o.w, dy64}), std::runtime_error);  // the float32 guard
  const Operands flat_w{o.x, gpu_values({p.c_out, p.c_in * p.k}, 0), o.dy};
  EXPECT_THROW(backward_data(p, flat_w), std::invalid_argument);
  const Operands other_batch_x{gpu_values({p.n + 1, p.c_in, p.l_in}, 0), o.w, o.dy};
  EXPECT_THROW(backward_filter(p, other_batch_x), std::invalid_argument);
  try {
    backward_data(p, bad_dy);
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "conv1d_cudnn: expected the output gradient as a contiguous tensor of shape (2, 2, "
              "6) on device='cuda', got a contiguous tensor of shape (2, 2, 7) on device 'cuda'");
  }
}

namespace {

struct StatusFault {
  const char* function;
  int status;
  const char* message;
  Conv1dPass pass;
};

void run_pass(Conv1dPass pass, const Conv1dProblem& p, const Operands& o) {
  if (pass == Conv1dPass::backward_data) {
    backward_data(p, o);
  } else {
    backward_filter(p, o);
  }
}

class BackwardStatus : public CudnnConv1dEmulated,
                       public ::testing::WithParamInterface<StatusFault> {};

}  // namespace

// Each checked call of the backward passes, failing: its message, no entry left behind (the next
// call searches again and succeeds), no device memory kept.
TEST_P(BackwardStatus, ReportsTheCallAndLeavesNoEntry) {
  const StatusFault f = GetParam();
  static int32_t length = 40;  // a configuration of its own for every case
  const Conv1dProblem p = problem({1, 2, ++length, 2, 3, 1, 0, 1, 0});
  const Operands o = operands_for(p);
  const Conv1dProblem other = problem({1, 1, 4, 1, 2, 1, 0, 1, 0});
  forward(other, operands_for(other));  // the process's search workspace exists from now on
  gpu_block_cache().empty();
  const long live = gpuemu_live_allocations();
  gpuemu_fail_next_call(f.function, f.status);
  try {
    run_pass(f.pass, p, o);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), f.message);
  }
  const bool run_failed = std::string(f.function) == "cudnnConvolutionBackwardData" ||
                          std::string(f.function) == "cudnnConvolutionBackwardFilter";
  const Conv1dChoice* kept = cached_conv1d_choice(f.pass, p);
  EXPECT_EQ(kept != nullptr, run_failed);
  gpu_block_cache().empty();
  const long kept_workspaces = kept != nullptr && kept->workspace_bytes > 0 ? 1 : 0;
  EXPECT_EQ(gpuemu_live_allocations(), live + kept_workspaces);
  run_pass(f.pass, p, o);
  EXPECT_NE(cached_conv1d_choice(f.pass, p), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BackwardStatus,
    ::testing::Values(
        StatusFault{"cudnnFindConvolutionBackwardDataAlgorithmEx", 2000,
                    "cuDNN error in find bwd-data algo (Ex): CUDNN_STATUS_BAD_PARAM",
                    Conv1dPass::backward_data},
        StatusFault{"cudnnGetConvolutionBackwardDataWorkspaceSize", 3000,
                    "cuDNN error in get bwd-data workspace size: CUDNN_STATUS_NOT_SUPPORTED",
                    Conv1dPass::backward_data},
        StatusFault{"cudnnConvolutionBackwardData", 5000,
                    "cuDNN error in conv backward data: CUDNN_STATUS_EXECUTION_FAILED",
                    Conv1dPass::backward_data},
        StatusFault{"cudnnFindConvolutionBackwardFilterAlgorithmEx", 4000,
                    "cuDNN error in find bwd-filter algo (Ex): CUDNN_STATUS_INTERNAL_ERROR",
                    Conv1dPass::backward_filter},
        StatusFault{"cudnnGetConvolutionBackwardFilterWorkspaceSize", 1001,
                    "cuDNN error in get bwd-filter workspace size: CUDNN_STATUS_NOT_INITIALIZED",
                    Conv1dPass::backward_filter},
        StatusFault{"cudnnConvolutionBackwardFilter", 5000,
                    "cuDNN error in conv backward filter: CUDNN_STATUS_EXECUTION_FAILED",
                    Conv1dPass::backward_filter},
        StatusFault{"cudnnSetConvolutionMathType", 2000,
                    "cuDNN error in set math type: CUDNN_STATUS_BAD_PARAM",
                    Conv1dPass::backward_filter}));

TEST_F(CudnnConv1dEmulated, BackwardSearchesWithoutASuccessfulCandidate) {
  const Conv1dProblem p = problem({1, 3, 21, 2, 3, 1, 0, 1, 0});
  const Operands o = operands_for(p);
  const struct {
    int outcome;
    Conv1dPass pass;
    const char* message;
  } cases[] = {
      {2, Conv1dPass::backward_data,
       "conv1d_cudnn: no backward-data algorithm candidates succeeded during search."},
      {1, Conv1dPass::backward_data,
       "conv1d_cudnn: all backward-data algorithm candidates reported failure status."},
      {2, Conv1dPass::backward_filter,
       "conv1d_cudnn: no backward-filter algorithm candidates succeeded during search."},
      {1, Conv1dPass::backward_filter,
       "conv1d_cudnn: all backward-filter algorithm candidates reported failure status."},
  };
  for (const auto& c : cases) {
    gpuemu_cudnn_search_outcome(c.outcome);
    try {
      run_pass(c.pass, p, o);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(cached_conv1d_choice(c.pass, p), nullptr);
  }
  gpuemu_cudnn_search_outcome(0);
  expect_close(host_values(backward_data(p, o)),
               backward_data_reference(p, host_values(o.w), host_values(o.dy)));
}

namespace {

// Bytes of the search workspace made by the first search of a fresh process on a device of
// `total` bytes, together with what it should be: half of the free memory at that moment (after
// the scratch result), at most 1 GiB, in whole float32 elements.
void expect_search_workspace_for(unsigned long long total) {
  gpuemu_set_total_memory(total);
  const Conv1dProblem p = problem({1, 2, 9, 2, 3, 1, 0, 1, 0});
  const Operands o = operands_for(p);
  const size_t y_bytes = static_cast<size_t>(p.n * p.c_out * p.l_out) * sizeof(float);
  size_t free_before = 0, free_after = 0, ignored = 0;
  cudaMemGetInfo(&free_before, &ignored);
  TensorPtr y = forward(p, o);  // the result reuses the scratch result's block
  cudaMemGetInfo(&free_after, &ignored);
  const size_t entry_bytes = cached_conv1d_choice(Conv1dPass::forward, p)->workspace_bytes;
  const size_t search_bytes = free_before - free_after - y_bytes - entry_bytes;
  const size_t expected = std::min((free_before - y_bytes) / 2, size_t{1} << 30) / 4 * 4;
  if (search_bytes == expected) std::exit(0);
  std::fprintf(stderr, "search workspace %zu bytes, expected %zu\n", search_bytes, expected);
  std::exit(1);
}

}  // namespace

// The search workspace is sized once per process, so each size is measured in a fresh one (a
// re-executed test binary).
TEST_F(CudnnConv1dEmulated, SearchWorkspaceIsHalfTheFreeMemoryUpTo1GiB) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(expect_search_workspace_for((64ull << 20) + 7), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(expect_search_workspace_for((2ull << 30) + (64ull << 20)),
              ::testing::ExitedWithCode(0), "");
}
