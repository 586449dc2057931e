// The GPU col2im (im2col's backward) against the host col2im, value for value: both gather each
// signal position's column entries in increasing tap order.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "cpu/im2col.h"
#include "cuda/im2col.h"
#include "device/memory.h"
#include "helpers.h"
#include "tensor/copy.h"

namespace {

struct Fold {
  int32_t batch, channels, length;
  Conv1dWindow window;
};

// Columns with distinct, non-integer entries, so a wrong entry or order shows in the sums.
TensorPtr columns_for(const Fold& f) {
  const Shape shape{f.batch, f.channels * f.window.kernel_size, f.window.out_length};
  TensorPtr cols = new_tensor(shape, "cpu");
  float* data = data_f32(*cols);
  for (int32_t i = 0; i < cols->size; ++i) data[i] = 0.1f * static_cast<float>(i % 97) - 3.3f;
  return cols;
}

// A GPU result tensor, filled with a marker first so an unwritten element shows.
TensorPtr gpu_result(const Shape& shape) {
  TensorPtr marked = new_tensor(shape, "cpu");
  float* data = data_f32(*marked);
  std::fill(data, data + marked->size, -777.0f);
  return to_device(marked, "cuda");
}

}  // namespace

// {B, C, L, {K, S, P, D, Lout}}: plain windows, padding, stride and dilation, Lout beyond the
// windows that exist (entries in the padding are dropped), and more positions than one grid.
TEST(Col2imOnGpu, MatchesTheHost) {
  if (!device_available()) GTEST_SKIP() << "no usable GPU in this build";
  const Fold folds[] = {{1, 1, 4, {2, 1, 0, 1, 3}}, {2, 3, 7, {3, 1, 1, 1, 7}},
                        {2, 2, 9, {3, 2, 2, 2, 5}}, {1, 2, 6, {2, 3, 0, 1, 9}},
                        {3, 1, 5, {4, 1, 3, 1, 8}}, {1, 1, 65535 * 256 + 3, {1, 1, 0, 1, 9}}};
  for (const Fold& f : folds) {
    SCOPED_TRACE(::testing::Message()
                 << "B " << f.batch << " C " << f.channels << " L " << f.length << " K "
                 << f.window.kernel_size << " S " << f.window.stride << " P " << f.window.padding
                 << " D " << f.window.dilation << " Lout " << f.window.out_length);
    TensorPtr cols = columns_for(f);
    const Shape signal{f.batch, f.channels, f.length};
    TensorPtr expected = new_tensor(signal, "cpu");
    col2im_1d_cpu(*cols, *expected, f.batch, f.channels, f.length, f.window);

    TensorPtr out = gpu_result(signal);
    col2im_1d_cuda(*to_device(cols, "cuda"), *out, f.batch, f.channels, f.length, f.window);
    EXPECT_EQ(values_of(*to_device(out, "cpu")), values_of(*expected));
  }
}

TEST(Col2imOnGpuChecks, OnesCountTheWindowsCoveringEachPosition) {
  if (!device_available()) GTEST_SKIP() << "no usable GPU in this build";
  const Conv1dWindow w{2, 1, 0, 1, 3};
  TensorPtr cols = to_device(host_tensor({1, 2, 3}, {1, 1, 1, 1, 1, 1}), "cuda");
  TensorPtr out = gpu_result({1, 1, 4});
  col2im_1d_cuda(*cols, *out, 1, 1, 4, w);
  EXPECT_EQ(values_of(*to_device(out, "cpu")), (std::vector<float>{1, 2, 2, 1}));
}

TEST(Col2imOnGpuChecks, RefusesStridesBelowOneAndOtherDtypes) {
  if (!device_available()) GTEST_SKIP() << "no usable GPU in this build";
  TensorPtr cols = to_device(host_tensor({1, 2, 3}, {1, 1, 1, 1, 1, 1}), "cuda");
  TensorPtr out = gpu_result({1, 1, 4});
  try {
    col2im_1d_cuda(*cols, *out, 1, 1, 4, {2, 0, 0, 1, 3});
    FAIL() << "stride 0 was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "col2im_1d: stride must be positive, got 0");
  }
  TensorPtr int_out = new_tensor({1, 1, 4}, "cuda", DType::int32);
  EXPECT_THROW(col2im_1d_cuda(*cols, *int_out, 1, 1, 4, {2, 1, 0, 1, 3}), std::runtime_error);
}
