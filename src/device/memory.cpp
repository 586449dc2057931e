// Thin wrappers over the CUDA runtime used for storage, transfers and device queries.
#include "device/memory.h"

#include <cuda_runtime.h>

#include <stdexcept>

#include "device/index_errors.h"

void* device_allocate(size_t bytes) {
  void* ptr = nullptr;
  if (cudaMalloc(&ptr, bytes) != cudaSuccess) {
    cudaGetLastError();    // the failure is reported here, not by the next launch check
    require_usable_gpu();  // without a GPU every allocation fails, and not for lack of memory
    throw std::runtime_error("Sorvek out of memory!");
  }
  return ptr;
}

void device_free(void* ptr) {
  cudaFree(ptr);
}

int device_count() {
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess) {
    cudaGetLastError();  // leave no stale error for the next launch check
    return 0;
  }
  return count;
}

bool device_available() {
  return device_count() > 0;
}

void require_usable_gpu() {
  if (!device_available()) {
    throw std::runtime_error("CUDA is not available: no usable GPU was found");
  }
}

void device_synchronize() {
  cudaDeviceSynchronize();
  raise_device_index_error();
}

void copy_to_device(void* device_dst, const void* host_src, size_t bytes) {
  cudaMemcpy(device_dst, host_src, bytes, cudaMemcpyHostToDevice);
}

void copy_to_host(void* host_dst, const void* device_src, size_t bytes) {
  cudaMemcpy(host_dst, device_src, bytes, cudaMemcpyDeviceToHost);
  raise_device_index_error();  // the copy waited for every kernel, checking ones included
}

void copy_on_device(void* device_dst, const void* device_src, size_t bytes) {
  cudaMemcpy(device_dst, device_src, bytes, cudaMemcpyDeviceToDevice);
}

void device_zero(void* device_ptr, size_t bytes) {
  cudaMemset(device_ptr, 0, bytes);
}
