// Index checks on the device, reported late as CUDA programs report device-side asserts: a kernel
// that meets an index out of range records the first one in the device's error word
// (device/index_error_report.h) and never reads out of bounds, and the next call that waits for
// the device anyway raises it. Reading indices back to check them before the launch would stall
// every step that looks rows up.
#pragma once

// Which operation recorded the error; 0 means none.
enum class CheckedOp : int { none = 0, index_select = 1, class_index = 2, gather = 3 };

struct DeviceIndexError {
  int op;  // a CheckedOp, set once by the first thread that finds a bad index
  int dim;
  long long index;
  long long bound;
};

// The device's error word (allocated on first use). Asking for it arms the check of the next
// synchronisation, so calls that launched no checking kernel pay no read.
DeviceIndexError* device_index_error_word();

// Raises std::runtime_error naming the operation, the index and the bound when a kernel recorded
// an error since the last check, and clears the word. Call only after the device has finished
// the work queued before (a blocking copy, a device wait).
void raise_device_index_error();
