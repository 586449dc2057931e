// The kernel side of the device's index checks (device/index_errors.h), for .cu files only.
#pragma once

#include <cuda_runtime.h>

#include "device/index_errors.h"

// Called by a kernel thread that found an index outside its range: the first caller's details
// win; later ones leave them.
__device__ inline void report_bad_index(DeviceIndexError* word, CheckedOp op, int dim,
                                        long long index, long long bound) {
  if (atomicCAS(&word->op, 0, static_cast<int>(op)) == 0) {
    word->dim = dim;
    word->index = index;
    word->bound = bound;
  }
}
