// The process-wide TF32 switches. The general one selects TF32 tensor-core math for cuBLAS
// float32 products and for the cuDNN backward passes; the cuDNN one for the cuDNN forward pass.
#pragma once

bool cublas_tf32_enabled();
bool cudnn_tf32_enabled();
void set_cublas_tf32_enabled(bool enabled);
void set_cudnn_tf32_enabled(bool enabled);
