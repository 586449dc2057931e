// The process-wide TF32 switches. tf32_enabled selects TF32 tensor-op math for cuBLAS float32
// products (and is what the cuDNN backward passes follow); cudnn_tf32_enabled is the cuDNN
// forward pass's own switch. They start off and on respectively.
#pragma once

bool tf32_enabled();
// Stores the switch, then sets the cuBLAS math mode (TF32 tensor ops or the default) on the
// process's cuBLAS handle, creating it if needed. Never throws; the cuBLAS status is ignored.
void set_tf32_enabled(bool enabled);

bool cudnn_tf32_enabled();
void set_cudnn_tf32_enabled(bool enabled);
