// The GPU backward kernels of the reductions and the fused losses, against the host entries.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

#include "cpu/losses.h"
#include "cpu/reductions.h"
#include "cuda/losses.h"
#include "cuda/reductions.h"
#include "device/block_pool.h"
#include "device/memory.h"
#include "helpers.h"
#include "tensor/block_cache.h"
#include "tensor/copy.h"
#if __has_include("gpuemu/faults.h")
#include "gpuemu/faults.h"
// Defined only when the emulator's fault header is present, so the fault-injection test below is
// compiled only against that emulator.
#define SORVEK_FAULT_INJECTION 1
#endif

using Values = std::vector<float>;

namespace {

// Fixture that skips every test in this suite when no GPU is usable, before any device tensor is
// made.
class CudaBackward : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!device_available()) GTEST_SKIP() << "no usable GPU";
  }
};

TensorPtr on_cuda(const TensorPtr& t) {
  return to_device(t, "cuda");
}
// Moves the tensor to the host first, so values_of only ever reads host storage.
Values values_on_host(const TensorPtr& t) {
  return values_of(*to_device(t, "cpu"));
}

// Deterministic values in [-4, 4), with ties and repeats.
TensorPtr pattern(const Shape& shape, int seed) {
  TensorPtr t = new_tensor(shape, "cpu");
  // Each value is a multiple of 0.5 from -4 to 3.5, and the pattern repeats every 16 elements
  // because 7 and 16 share no factor. With seed 0: i = 0 gives -4, i = 1 gives 7 * 0.5 - 4 = -0.5,
  // and i = 2 gives 14 * 0.5 - 4 = 3.
  for (int32_t i = 0; i < t->size; ++i)
    data_f32(*t)[i] = float((i * 7 + seed * 13) % 16) * 0.5f - 4.0f;
  return t;
}

// int32 positions on the device, and back.
TensorPtr device_positions(const std::vector<int32_t>& values) {
  TensorPtr t = new_tensor({static_cast<int32_t>(values.size())}, "cpu", DType::int32);
  // Writes through the raw int32 storage, because the tensor holds int32 rather than float32.
  for (size_t i = 0; i < values.size(); ++i) static_cast<int32_t*>(t->data)[i] = values[i];
  return on_cuda(t);
}
std::vector<int32_t> positions_on_host(const TensorPtr& t) {
  const TensorPtr h = to_device(t, "cpu");
  const int32_t* data = static_cast<const int32_t*>(h->data);
  // Reads exactly h->size ints from the host copy.
  return std::vector<int32_t>(data, data + h->size);
}

// The incoming gradient of a loss: one element on the device.
TensorPtr device_scalar(float value) {
  return on_cuda(host_tensor({1}, {value}));
}

// pred's Huber gradient at `scale` (the incoming gradient over a count of 1), after checking that
// the target's gradient is its negation.
TensorPtr huber_grad(const TensorPtr& p, const TensorPtr& t, float delta, float scale) {
  // The last argument is the count the incoming gradient is divided by. With 1.0, pred's gradient
  // is `scale` times the raw Huber derivative.
  const auto [grad_p, grad_t] = cuda_huber_loss_backward(p, t, delta, device_scalar(scale), 1.0f);
  const Values a = values_on_host(grad_p), b = values_on_host(grad_t);
  for (size_t i = 0; i < a.size(); ++i) {
    // NaN never equals itself, so a NaN element passes only when both gradients are NaN.
    EXPECT_TRUE(b[i] == -a[i] || (std::isnan(a[i]) && std::isnan(b[i]))) << "element " << i;
  }
  return grad_p;
}

}  // namespace

TEST_F(CudaBackward, MaxScattersLikeTheHost) {
  // Over axis 0 of [[1, 7], [7, 2]]: positions [1, 0]; g [a, b] goes to [[0, b], [a, 0]].
  TensorPtr g = host_tensor({2}, {10, 20});
  // The arguments are the input shape {2, 2}, the axis length 2 and the inner stride 2. Each
  // column c sends g[c] to position * inner + c: column 0 sends 10 to 1 * 2 + 0 = 2, and column 1
  // sends 20 to 0 * 2 + 1 = 1.
  const Values grad =
      values_on_host(cuda_max_axis_backward(on_cuda(g), device_positions({1, 0}), {2, 2}, 2, 2));
  EXPECT_EQ(grad, (Values{0, 20, 10, 0}));
  for (int32_t dim = 0; dim < 3; ++dim) {
    TensorPtr x = pattern({3, 5, 4}, dim);
    const MaxResult host = max_axis_cpu(x, dim, false, true);
    const auto cuda = cuda_max_axis(on_cuda(x), dim, false, true);
    EXPECT_EQ(positions_on_host(cuda.second), host.second);
    // When the positions are not requested, the second member is nullptr instead of a tensor.
    EXPECT_EQ(cuda_max_axis(on_cuda(x), dim, false, false).second, nullptr);
    EXPECT_EQ(values_on_host(cuda.first), values_of(*host.first));
    // inner is the product of the dimensions after `dim` in {3, 5, 4}: 5 * 4 = 20 for axis 0, 4
    // for axis 1 and 1 for axis 2.
    const int32_t inner = dim == 2 ? 1 : (dim == 1 ? 4 : 20);
    // The incoming gradient takes the reduced shape, with a seed different from any axis seed.
    TensorPtr gy = pattern(host.first->shape, 5);
    EXPECT_EQ(values_on_host(
                  cuda_max_axis_backward(on_cuda(gy), cuda.second, x->shape, x->shape[dim], inner)),
              values_of(*max_axis_backward_cpu(gy, host.second, x->shape, x->shape[dim], inner)));
  }
  // Shape {2, 3} reduced over its first axis leaves 3 elements, but g has only 2, so the call must
  // refuse.
  EXPECT_THROW(cuda_max_axis_backward(on_cuda(g), device_positions({0, 0, 0}), {2, 3}, 2, 3),
               std::invalid_argument);
  // A float tensor passed as the positions operand must be refused.
  EXPECT_THROW(cuda_max_axis_backward(on_cuda(g), on_cuda(g), {2, 2}, 2, 2), std::invalid_argument);
}

TEST_F(CudaBackward, BroadcastRepeatsLikeTheHost) {
  TensorPtr column = host_tensor({2, 1}, {1.5f, -2.0f});
  TensorPtr out = cuda_broadcast_axis(on_cuda(column), 1, 3);
  EXPECT_EQ(out->shape, (Shape{2, 3}));
  EXPECT_EQ(values_on_host(out), (Values{1.5f, 1.5f, 1.5f, -2, -2, -2}));
  EXPECT_EQ(values_on_host(cuda_broadcast_axis(on_cuda(host_tensor({1, 3}, {1, 2, 3})), 0, 2)),
            (Values{1, 2, 3, 1, 2, 3}));
  // Negative dims count from the end. (dim + 3) % 3 sets that axis to 1, so dim -1 gives {2, 3,
  // 1}, which broadcasts to {2, 3, 5}.
  for (int32_t dim = -3; dim < 3; ++dim) {
    Shape shape{2, 3, 4};
    shape[(dim + 3) % 3] = 1;
    TensorPtr g = pattern(shape, dim + 3);
    TensorPtr gpu = cuda_broadcast_axis(on_cuda(g), dim, 5);
    TensorPtr cpu = broadcast_axis_cpu(g, dim, 5);
    EXPECT_EQ(gpu->shape, cpu->shape);
    EXPECT_EQ(values_on_host(gpu), values_of(*cpu));
  }
  // A {1, 2} view with strides {1, 1} is not contiguous. It must be refused with exactly this
  // message.
  TensorPtr strided = make_view(on_cuda(column), 0, {1, 2}, {1, 1});
  try {
    cuda_broadcast_axis(strided, 0, 2);
    FAIL() << "a strided operand was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "broadcast requires a contiguous tensor.");
  }
}

TEST_F(CudaBackward, HuberGradientEqualsTheHosts) {
  // delta 1, differences -3, -0.5, 0.5, 3 and NaN: scale x (-1, -0.5, 0.5, 1) and NaN.
  TensorPtr a = host_tensor({5}, {0, 0, 0, 0, NAN});
  TensorPtr b = host_tensor({5}, {3, 0.5f, -0.5f, -3, 0});
  // The differences a - b are -3, -0.5, 0.5, 3 and NaN. With delta 1 the derivative clamps them to
  // -1, -0.5, 0.5, 1, and scale 2 doubles them, while NaN stays NaN.
  const Values g = values_on_host(huber_grad(on_cuda(a), on_cuda(b), 1.0f, 2.0f));
  EXPECT_EQ(Values(g.begin(), g.begin() + 4), (Values{-2, -1, 1, 2}));
  EXPECT_TRUE(std::isnan(g[4]));
  TensorPtr p = pattern({3, 700}, 1), t = pattern({3, 700}, 2);
  // The negative scale checks that the sign of the incoming gradient carries through.
  for (const float scale : {1.0f, -0.25f}) {
    EXPECT_EQ(values_on_host(huber_grad(on_cuda(p), on_cuda(t), 1.5f, scale)),
              values_of(*huber_backward_cpu(p, t, 1.5f, scale)));
  }
  // A transposed operand is read by value, not as its storage.
  TensorPtr tt = make_view(on_cuda(pattern({700, 3}, 2)), 0, {3, 700}, {1, 3});
  // The host entry gets a contiguous copy of the same transposed values to compare against.
  TensorPtr tt_host = contiguous(make_view(pattern({700, 3}, 2), 0, {3, 700}, {1, 3}));
  EXPECT_EQ(values_on_host(huber_grad(on_cuda(p), tt, 1.5f, 1.0f)),
            values_of(*huber_backward_cpu(p, tt_host, 1.5f, 1.0f)));
  // Both operands have 2100 elements, but shapes {3, 700} and {700, 3} still differ, so the call
  // must refuse.
  EXPECT_THROW(huber_grad(on_cuda(p), on_cuda(pattern({700, 3}, 2)), 1.0f, 1.0f),
               std::invalid_argument);
}

TEST_F(CudaBackward, CrossEntropyGradientIsWithinAFewUlpOfTheHosts) {
  TensorPtr logits = host_tensor({1, 2}, {0, 0});
  TensorPtr onehot = host_tensor({1, 2}, {1, 0});
  // The softmax of logits 0, 0 is 0.5, 0.5, and subtracting the one-hot 1, 0 gives -0.5, 0.5.
  EXPECT_EQ(values_on_host(cuda_cross_entropy_backward(on_cuda(logits), on_cuda(onehot),
                                                       device_scalar(1.0f), 1.0f)),
            (Values{-0.5f, 0.5f}));
  for (const int32_t classes : {3, 256, 1000}) {
    TensorPtr x = pattern({4, classes}, classes);
    TensorPtr t = new_tensor({4, classes}, "cpu");
    // Row r = i / classes is hot at column r % classes, so each row has exactly one 1.
    for (int32_t i = 0; i < t->size; ++i)
      data_f32(*t)[i] = (i % classes == i / classes % classes) ? 1 : 0;
    // An incoming gradient of 1 over a count of 2 is the same factor as the host's scale of 0.5.
    const Values gpu = values_on_host(
        cuda_cross_entropy_backward(on_cuda(x), on_cuda(t), device_scalar(1.0f), 2.0f));
    const Values cpu = values_of(*cross_entropy_backward_cpu(x, t, 0.5f));
    ASSERT_EQ(gpu.size(), cpu.size());
    for (size_t i = 0; i < gpu.size(); ++i) {
      // The tolerance is relative to the host value, with a tiny absolute floor for zero entries.
      EXPECT_NEAR(gpu[i], cpu[i], 4e-6f * std::fabs(cpu[i]) + 1e-9f) << "element " << i;
    }
    for (int32_t row = 0; row < 4; ++row) {  // softmax minus a one-hot row sums to 0
      float sum = 0;
      for (int32_t j = 0; j < classes; ++j) sum += gpu[row * classes + j];
      EXPECT_NEAR(sum, 0.0f, 1e-5f);
    }
  }
}

#ifdef SORVEK_FAULT_INJECTION
// Each checked launch of a backward entry fails with CUDA's text, frees its scratch and leaves
// the entry usable; a failed scratch allocation raises before anything is launched.
TEST_F(CudaBackward, FailuresAreReportedAndLeakNothing) {
  TensorPtr g = on_cuda(host_tensor({2}, {10, 20}));
  TensorPtr column = on_cuda(host_tensor({2, 1}, {1, 2}));
  TensorPtr p = on_cuda(pattern({2, 3}, 1)), t = on_cuda(pattern({2, 3}, 2));
  TensorPtr one = device_scalar(1.0f);
  TensorPtr positions = device_positions({1, 0});
  // One representative call per backward entry. The Huber pair is reduced to pred's gradient, so
  // each entry returns one tensor.
  const std::function<TensorPtr()> entries[] = {
      [&] {
        return cuda_max_axis_backward(g, positions, {2, 2}, 2, 2);
      },
      [&] { return cuda_broadcast_axis(column, 1, 3); },
      [&] { return cuda_huber_loss_backward(p, t, 1.0f, one, 1.0f).first; },
      [&] { return cuda_cross_entropy_backward(p, t, one, 1.0f); },
  };
  for (const auto& entry : entries) {
    const Values expected = values_on_host(entry());  // warms the block cache
    // The allocation count after the warm-up call. A failed call must end at exactly this count.
    const long live = gpuemu_live_allocations();
    // Arms the emulator so the next kernel launch fails, and the entry is expected to report it
    // with the text checked below.
    gpuemu_fail_next_launch(719);
    try {
      entry();
      FAIL() << "a failed launch was reported as success";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "CUDA kernel launch failed: unspecified launch failure");
    }
    // An unchanged count shows that the failing call released its scratch.
    EXPECT_EQ(gpuemu_live_allocations(), live);
    // The same call succeeds afterwards and returns the warm-up values.
    EXPECT_EQ(values_on_host(entry()), expected);
  }
  // Both caches are emptied so the next result must come from a fresh allocation, which is the one
  // armed to fail.
  gpu_block_cache().empty();
  pooled_device_empty();
  const long live = gpuemu_live_allocations();
  gpuemu_fail_allocation(1);  // the result, from empty caches
  // The launch log records kernel launches. Its size of 0 afterwards shows the allocation failed
  // before any launch.
  gpuemu_launch_log_start();
  try {
    entries[0]();
    FAIL() << "a failed allocation was reported as success";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Sorvek out of memory!");
  }
  gpuemu_launch_log_stop();
  EXPECT_EQ(gpuemu_launch_log_size(), 0);
  EXPECT_EQ(gpuemu_live_allocations(), live);
  // Clears the armed faults so later tests run without them.
  gpuemu_clear_faults();
}
#endif
