// The process-wide TF32 switches: the general one starts off, the cuDNN one on.
#include "cuda/tf32.h"

namespace {

bool cublas_tf32 = false;
bool cudnn_tf32 = true;

}  // namespace

bool cublas_tf32_enabled() {
  return cublas_tf32;
}

bool cudnn_tf32_enabled() {
  return cudnn_tf32;
}

void set_cublas_tf32_enabled(bool enabled) {
  cublas_tf32 = enabled;
}

void set_cudnn_tf32_enabled(bool enabled) {
  cudnn_tf32 = enabled;
}
