// The GPU backward kernels of the activations against the host backward entries, and the checks
// of the GPU unary entries that the front-ends never let Python reach.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "cpu/unary.h"
#include "cuda/unary.h"
#include "device/memory.h"
#include "helpers.h"
#include "tensor/copy.h"

namespace {

using Values = std::vector<float>;

// 11 elements: two float4 vectors and a tail of 3, with zeros, negatives and extremes.
const Values kInput = {-2, 0, 3, 0.5f, -0.0f, 7, -1e-3f, 4, 1e30f, -5, 2};
// Includes negative gradients, so a sign applied to the wrong operand shows.
const Values kGrad = {1, 2, 3, 4, 5, -6, 7, 8, 9, 10, -11};
// Stands for saved forward outputs. The 0 at index 4 is the y = 0 case for sqrt.
const Values kOutput = {0.5f, 2, 0.25f, 1, 0, 3, 0.75f, 0.1f, 0.9f, 1.5f, 0.3f};

Values gpu_values(const TensorPtr& t) {
  return values_of(*to_device(t, "cpu"));
}

// `values` on the GPU, starting `offset` elements into their storage: offset 1 gives a
// contiguous view that is not 16-byte aligned.
TensorPtr on_gpu(const Values& values, int32_t offset) {
  // Zeros fill the first `offset` slots. For offset 1 and 11 values the storage holds 12 elements,
  // and the view covers elements 1 to 11.
  Values padded(static_cast<size_t>(offset), 0.0f);
  padded.insert(padded.end(), values.begin(), values.end());
  const int32_t n = static_cast<int32_t>(values.size());
  TensorPtr storage = to_device(host_tensor({n + offset}, padded), "cuda");
  return make_view(storage, offset, {n}, {1});
}

// Fixture that skips every test in this suite when no GPU is usable.
class CudaUnary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!device_available()) GTEST_SKIP() << "no usable GPU";
  }
};

TEST_F(CudaUnary, BackwardFromTheForwardInputMatchesTheHost) {
  const TensorPtr x = host_tensor({11}, kInput), g = host_tensor({11}, kGrad);
  // Offset 1 starts the data 4 bytes into its storage, so the vector path sees a misaligned start.
  for (int32_t offset : {0, 1}) {
    SCOPED_TRACE("operands starting at element " + std::to_string(offset));
    const TensorPtr gx = on_gpu(kInput, offset), gg = on_gpu(kGrad, offset);
    EXPECT_EQ(gpu_values(cuda_relu_backward(gg, gx)), values_of(*relu_backward_cpu(g, x)));
    EXPECT_EQ(gpu_values(cuda_leaky_relu_backward(gg, gx, 0.25f)),
              values_of(*leaky_relu_backward_cpu(g, x, 0.25f)));
    EXPECT_EQ(gpu_values(cuda_log_backward(gg, gx)), values_of(*log_backward_cpu(g, x)));
    EXPECT_EQ(gpu_values(cuda_abs_backward(gg, gx)), values_of(*abs_backward_cpu(g, x)));
    // The result stays on the device of its operands.
    EXPECT_EQ(cuda_abs_backward(gg, gx)->device, "cuda");
  }
}

TEST_F(CudaUnary, BackwardFromTheSavedOutputMatchesTheHost) {
  const TensorPtr g = host_tensor({11}, kGrad);
  for (int32_t offset : {0, 1}) {
    SCOPED_TRACE("operands starting at element " + std::to_string(offset));
    const TensorPtr gg = on_gpu(kGrad, offset), gy = on_gpu(kOutput, offset);
    // The view's data pointer is passed as the raw saved output. The comparisons below with
    // kOutput hold only if it points at the view's first element.
    const float* y = static_cast<const float*>(gy->data);
    const Shape shape = {1, 11};
    // The result takes the given shape {1, 11}, while the kernel writes 11 elements.
    const TensorPtr sigmoid = cuda_sigmoid_backward(gg, y, 11, shape);
    EXPECT_EQ(sigmoid->shape, shape);
    EXPECT_EQ(gpu_values(sigmoid), values_of(*sigmoid_backward_cpu(g, kOutput.data(), 11, shape)));
    // The device compiler may fuse 1 - y * y into one rounding: within a few ulp.
    const Values tanh = gpu_values(cuda_tanh_backward(gg, y, 11, shape));
    const Values host_tanh = values_of(*tanh_backward_cpu(g, kOutput.data(), 11, shape));
    // EXPECT_FLOAT_EQ accepts a difference of up to 4 ulp.
    for (size_t i = 0; i < tanh.size(); ++i) EXPECT_FLOAT_EQ(tanh[i], host_tanh[i]) << i;
    EXPECT_EQ(gpu_values(cuda_exp_backward(gg, y, 11, shape)),
              values_of(*exp_backward_cpu(g, kOutput.data(), 11, shape)));
    // y = 0 gives an infinity.
    EXPECT_EQ(gpu_values(cuda_sqrt_backward(gg, y, 11, shape)),
              values_of(*sqrt_backward_cpu(g, kOutput.data(), 11, shape)));
  }
}

TEST_F(CudaUnary, BackwardReadsStridedOperandsByValue) {
  const TensorPtr x = host_tensor({2, 2}, {-1, 2, 3, -4});
  const TensorPtr g = host_tensor({2, 2}, {1, 2, 3, 4});
  const TensorPtr gt = make_view(to_device(g, "cuda"), 0, {2, 2}, {1, 2});      // 1, 3, 2, 4
  const TensorPtr gpu_xt = make_view(to_device(x, "cuda"), 0, {2, 2}, {1, 2});  // -1, 3, 2, -4
  // ReLU passes the gradient only where x > 0: with x = -1, 3, 2, -4 that gives 0, 3, 2, 0.
  EXPECT_EQ(gpu_values(cuda_relu_backward(gt, gpu_xt)), (Values{0, 3, 2, 0}));
  // abs multiplies the gradient by the sign of x: 1, 3, 2, 4 times -1, 1, 1, -1.
  EXPECT_EQ(gpu_values(cuda_abs_backward(gt, gpu_xt)), (Values{-1, 3, 2, -4}));
}

TEST_F(CudaUnary, ForwardEntriesRequireContiguousInput) {
  const TensorPtr x = to_device(host_tensor({2, 3}, {1, 2, 3, 4, 5, 6}), "cuda");
  // A {3, 2} view with strides {1, 3} is the transpose of x, which is not contiguous.
  const TensorPtr xt = make_view(x, 0, {3, 2}, {1, 3});
  const std::vector<std::pair<std::string, std::function<TensorPtr()>>> entries = {
      {"relu", [&] { return cuda_relu(xt); }},
      {"leaky_relu", [&] { return cuda_leaky_relu(xt, 0.1f); }},
      {"sigmoid", [&] { return cuda_sigmoid(xt); }},
      {"tanh", [&] { return cuda_tanh(xt); }},
      {"exp", [&] { return cuda_exp(xt); }},
      {"log", [&] { return cuda_log(xt); }},
      {"sqrt", [&] { return cuda_sqrt(xt); }},
      {"abs", [&] { return cuda_abs(xt); }},
      {"sign", [&] { return cuda_sign(xt); }},
  };
  // ADD_FAILURE records the failure and keeps looping, so every forward entry is checked.
  for (const auto& [name, entry] : entries) {
    try {
      entry();
      ADD_FAILURE() << name << " accepted a non-contiguous tensor";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                name + " requires a contiguous tensor. Call .contiguous() first.");
    }
  }
}

TEST_F(CudaUnary, EntriesRejectOtherDtypes) {
  const TensorPtr f = to_device(host_tensor({2}, {1, 2}), "cuda");
  // Its contents are never read. Only its float64 dtype matters here.
  const TensorPtr d = new_tensor({2}, "cuda", DType::float64);
  try {
    cuda_relu_typed(f);
    ADD_FAILURE() << "typed relu accepted float32";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "relu(): unsupported dtype 'float32'");
  }
  try {
    cuda_sqrt_f64(f);
    ADD_FAILURE() << "float64 sqrt accepted float32";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "sqrt(): unsupported dtype 'float32'");
  }
  try {
    cuda_exp(d);
    ADD_FAILURE() << "exp accepted float64";
  } catch (const std::runtime_error& e) {
    // rfind at position 0 returns 0 only when the message starts with this prefix.
    EXPECT_EQ(
        std::string(e.what()).rfind("this operation() does not yet support dtype 'float64'", 0),
        0u);
  }
}

TEST_F(CudaUnary, BackwardEntriesRejectMismatchedOperands) {
  const TensorPtr x = to_device(host_tensor({3}, {1, 2, 3}), "cuda");
  const TensorPtr short_grad = to_device(host_tensor({2}, {1, 1}), "cuda");
  // A gradient of 2 elements against an input of 3 is a size mismatch.
  EXPECT_THROW(cuda_relu_backward(short_grad, x), std::invalid_argument);
  // An operand left on the host is refused with a runtime_error rather than an invalid_argument.
  EXPECT_THROW(cuda_relu_backward(host_tensor({3}, {1, 1, 1}), x), std::runtime_error);
  EXPECT_THROW(cuda_log_backward(x, host_tensor({3}, {1, 1, 1})), std::runtime_error);
  const float* y = static_cast<const float*>(x->data);
  // The result must hold exactly the `count` elements the kernel writes.
  EXPECT_THROW(cuda_exp_backward(x, y, 3, {2}), std::invalid_argument);
  // A 2-element gradient cannot cover the 3 elements of count.
  EXPECT_THROW(cuda_sqrt_backward(short_grad, y, 3, {3}), std::invalid_argument);
}

}  // namespace
