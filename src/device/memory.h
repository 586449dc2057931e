// The device runtime as the layers above see it: GPU memory, blocking copies and fills, and
// device queries, behind plain C++ functions so that only files under device/ and cuda/ include
// the CUDA headers.
#pragma once

#include <cstddef>

// Device memory of `bytes` bytes; on failure throws the error of require_usable_gpu() when there
// is no usable GPU, else std::runtime_error("Sorvek out of memory!").
void* device_allocate(size_t bytes);
void device_free(void* ptr);  // result ignored

// Number of usable devices; 0 when the runtime reports an error (no driver, no device).
int device_count();
bool device_available();
// Throws std::runtime_error("CUDA is not available: no usable GPU was found") unless
// device_available().
void require_usable_gpu();
// Waits for all launched work, then raises an index error a kernel recorded meanwhile
// (device/index_errors.h).
void device_synchronize();

// Blocking copies and fills (results ignored, as every caller may assume success once the
// memory exists). copy_to_host waits for the device, so it too raises a recorded index error,
// after the copy.
void copy_to_device(void* device_dst, const void* host_src, size_t bytes);
void copy_to_host(void* host_dst, const void* device_src, size_t bytes);
void copy_on_device(void* device_dst, const void* device_src, size_t bytes);
void device_zero(void* device_ptr, size_t bytes);
