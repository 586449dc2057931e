// Integer division on the GPU that reports a zero divisor: the kernels cannot throw, so they
// raise a device-side flag that the launcher reads back and turns into the host's error.
#pragma once

#include "device/block_pool.h"
#include "device/memory.h"
#include "tensor/element_ops.h"

// Integer division that also raises the flag when it meets a zero divisor, so the launcher can
// report the division instead of returning the 0 that DivOp gives there.
struct FlaggedDivOp {
  int* zero_divisor;
  template <typename T>
  __device__ T operator()(T a, T b) const {
    if (b == T(0)) *zero_divisor = 1;
    return DivOp{}(a, b);
  }
};

// The device int of FlaggedDivOp: from the block pool, zeroed on creation, returned on every path.
class DeviceFlag {
 public:
  DeviceFlag() : flag_(static_cast<int*>(pooled_device_allocate(sizeof(int)))) {
    device_zero(flag_, sizeof(int));
  }
  ~DeviceFlag() { pooled_device_release(flag_, sizeof(int)); }
  DeviceFlag(const DeviceFlag&) = delete;
  DeviceFlag& operator=(const DeviceFlag&) = delete;

  int* get() const { return flag_; }
  // Waits for the launches before it (a blocking copy).
  bool raised() const {
    int value = 0;
    copy_to_host(&value, flag_, sizeof(int));
    return value != 0;
  }

 private:
  int* flag_;
};
