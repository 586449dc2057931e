// The window walk of a 1-D convolution, shared by the host and GPU im2col and col2im.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

struct Conv1dWindow {
  int32_t kernel_size, stride, padding, dilation, out_length;
};

// Rejects a stride below 1 (col2im divides by it).
inline void require_positive_stride(const Conv1dWindow& w, const char* operation) {
  if (w.stride < 1) {
    throw std::invalid_argument(std::string(operation) + ": stride must be positive, got " +
                                std::to_string(w.stride));
  }
}
