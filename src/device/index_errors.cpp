// The device's error word of index checks: allocated once, read back only when a checking kernel
// ran since the last read.
#include "device/index_errors.h"

#include <cuda_runtime.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>

#include "device/memory.h"

namespace {

DeviceIndexError* word = nullptr;
std::once_flag allocated;
std::atomic<bool> armed{false};

std::string message(const DeviceIndexError& e) {
  const std::string index = std::to_string(e.index), bound = std::to_string(e.bound);
  const char* late = " (on cuda, reported at the next synchronisation)";
  if (static_cast<CheckedOp>(e.op) == CheckedOp::class_index) {
    return "cross_entropy(): class index " + index + " is out of range for " + bound + " classes" +
           late;
  }
  const char* name = static_cast<CheckedOp>(e.op) == CheckedOp::gather ? "gather" : "index_select";
  return std::string(name) + "(): index " + index + " is out of bounds for dimension " +
         std::to_string(e.dim) + " with size " + bound + late;
}

}  // namespace

DeviceIndexError* device_index_error_word() {
  std::call_once(allocated, [] {
    // Kept for the life of the process, as kernels queued at exit may still write it.
    auto* w = static_cast<DeviceIndexError*>(device_allocate(sizeof(DeviceIndexError)));
    device_zero(w, sizeof(DeviceIndexError));
    word = w;
  });
  armed = true;
  return word;
}

void raise_device_index_error() {
  if (!armed.exchange(false)) return;
  DeviceIndexError found{};
  cudaMemcpy(&found, word, sizeof found, cudaMemcpyDeviceToHost);
  if (found.op == static_cast<int>(CheckedOp::none)) return;
  cudaMemset(word, 0, sizeof(DeviceIndexError));
  throw std::runtime_error(message(found));
}
