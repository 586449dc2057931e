// The device's second cache of released blocks: scratch buffers of the GPU operations and the
// storage of non-float32 device tensors, keyed by byte size. Reusing them keeps cudaMalloc and
// cudaFree (which waits for the device) out of repeated work. It is separate from the float32
// tensor cache, whose counters it leaves alone; empty_cache empties both.
#pragma once

#include <cstddef>

// A device block of `bytes`: the most recently released one of that size, else a new one (which
// throws as device_allocate does).
void* pooled_device_allocate(size_t bytes);
// Keeps the block for the next request of the same size.
void pooled_device_release(void* block, size_t bytes);
// Frees every kept block.
void pooled_device_empty();
