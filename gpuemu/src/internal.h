// Shared state between the parts of the emulator.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace gpuemu {

// How the threads of a block take turns between barriers (see settings.cpp).
enum class ThreadOrder { forward, reverse, shuffle };

struct Settings {
  ThreadOrder thread_order = ThreadOrder::forward;
  uint64_t shuffle_seed = 1;
  bool poison = true;
};

// Read from the environment on first use; a malformed value is a fatal error.
const Settings& settings();

// The byte that fills memory nobody has written yet: NaN as a float, -1 as an integer.
constexpr unsigned char kPoisonByte = 0xff;
// Fills [ptr, ptr + bytes) with kPoisonByte unless poisoning is off.
void poison(void* ptr, size_t bytes);

// The device memory size cudaMemGetInfo reports unless a test sets another.
constexpr size_t kDefaultTotalMemory = size_t{16} << 30;

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

void set_last_error(cudaError_t error);

// Injected faults, each consumed by the call that honours it.
bool take_allocation_failure();
int take_launch_failure();                    // 0 when none is pending
int take_call_failure(const char* function);  // 0 when none is pending

// The runtime calls gpuemu_counts_read reports, one counter each.
enum class Counted { malloc, free, h2d, d2h, d2d, memset, sync, launch, library_call };
void count(Counted what);

// Every launch attempt (valid or not) joins the launch log that tests read.
void record_launch(dim3 grid, dim3 block, size_t shared_bytes);

}  // namespace gpuemu
