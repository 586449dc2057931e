// The strided gather's launch: a grid over the whole 32-bit element range and the launch check.
// The emulated GPU's fault injection fails the launch, so its grid is logged but nothing runs
// over the one-element buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "device/memory.h"
#include "device/strided_gather.h"

#if __has_include(<gpuemu/faults.h>)
#include <cuda_runtime.h>
#include <gpuemu/faults.h>

TEST(StridedGather, GridOfTheLargestCountAndAFailedLaunch) {
  float* src = static_cast<float*>(device_allocate(sizeof(float)));
  float* dst = static_cast<float*>(device_allocate(sizeof(float)));
  const int32_t shape[] = {INT32_MAX}, strides[] = {-1};
  gpuemu_launch_log_start();
  gpuemu_fail_next_launch(cudaErrorLaunchFailure);
  try {
    strided_gather(src, dst, shape, strides, 1, INT32_MAX);
    ADD_FAILURE() << "a failed launch went unreported";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CUDA kernel launch failed: unspecified launch failure");
  }
  gpuemu_launch_log_stop();
  gpuemu_launch_record launch{};
  ASSERT_EQ(gpuemu_launch_log_size(), 1);
  gpuemu_launch_log_entry(0, &launch);
  EXPECT_EQ(launch.grid_x, 8388608u);  // ceil((2^31 - 1) / 256)
  EXPECT_EQ(launch.block_x, 256u);
  gpuemu_clear_faults();
  device_free(src);
  device_free(dst);
}
#else
TEST(StridedGather, GridOfTheLargestCountAndAFailedLaunch) {
  GTEST_SKIP() << "needs the emulated GPU's fault injection";
}
#endif
