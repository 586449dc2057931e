/* Fault injection into the emulated CUDA platform and counts of the runtime calls that cost a
   real device its throughput, for tests and benchmarks (through ctypes) and the emulator's own
   checks. Not part of sorvek's Python API. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define GPUEMU_API __attribute__((visibility("default")))

/* The nth next device allocation (1 = the next one) fails with cudaErrorMemoryAllocation. */
GPUEMU_API void gpuemu_fail_allocation(int nth);
/* The next kernel launch fails with the given cudaError_t code and runs nothing. */
GPUEMU_API void gpuemu_fail_next_launch(int error);
/* The next call of the named cuBLAS, cuRAND or cuDNN function returns `status` and does nothing. */
GPUEMU_API void gpuemu_fail_next_call(const char* function, int status);
/* How the next cuDNN algorithm searches answer: 0 as usual, 1 every candidate with a failure
   status, 2 no candidate at all. Stays until changed or cleared. */
GPUEMU_API void gpuemu_cudnn_search_outcome(int outcome);
/* The device memory size cudaMemGetInfo reports (free = total - live bytes); default 16 GiB. */
GPUEMU_API void gpuemu_set_total_memory(unsigned long long bytes);
/* Calls of the named cuBLAS, cuRAND or cuDNN function since the start or the last clear, so
   tests can tell one batched call from a loop of them. */
GPUEMU_API long gpuemu_call_count(const char* function);
/* Forgets every pending injected fault and the call counts, and restores the defaults above. */
GPUEMU_API void gpuemu_clear_faults(void);
/* Number of live device allocations, for leak checks. */
GPUEMU_API long gpuemu_live_allocations(void);

/* The launch log: while on, every kernel launch attempt is kept in issue order with its grid,
   block and dynamic shared memory, so tests can check the launch geometry of operations. */
struct gpuemu_launch_record {
  unsigned grid_x, grid_y, grid_z;
  unsigned block_x, block_y, block_z;
  unsigned long shared_bytes;
};
GPUEMU_API void gpuemu_launch_log_start(void); /* empties the log and turns it on */
GPUEMU_API void gpuemu_launch_log_stop(void);  /* turns it off, keeping what it holds */
GPUEMU_API long gpuemu_launch_log_size(void);
/* Copies entry i (0 = the oldest) to *out; returns 0 when i is out of range. */
GPUEMU_API int gpuemu_launch_log_entry(long i, struct gpuemu_launch_record* out);

/* Counts of the runtime calls since the start or the last reset: those that allocate or free
   device memory (cudaFree waits for the device), copies by direction (a device-to-host copy
   waits for every launch before it), fills, explicit device waits, kernel launch attempts and
   cuBLAS, cuRAND and cuDNN calls. gpuemu_clear_faults leaves them alone. */
struct gpuemu_counts {
  long mallocs, frees, h2d, d2h, d2d, memsets, syncs, launches, library_calls;
};
GPUEMU_API void gpuemu_counts_read(struct gpuemu_counts* out);
GPUEMU_API void gpuemu_counts_reset(void);

#ifdef __cplusplus
}
#endif
