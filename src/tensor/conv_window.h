// The window walk of a 1-D convolution, shared by the host and GPU im2col and col2im, and the
// bounds that both convolution front-ends check before any backend.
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

// cuDNN computes the padded input length and the dilated kernel span in 32 bits; checked here in
// 64 bits first, so a value that would wrap is refused on both devices alike.
inline void require_conv1d_spans(int32_t length, int32_t kernel_size, int32_t padding,
                                 int32_t dilation, const char* operation) {
  constexpr int64_t limit = INT32_MAX;
  const int64_t dilated = int64_t{dilation} * (int64_t{kernel_size} - 1);
  if (dilated > limit) {
    throw std::invalid_argument(std::string(operation) + ": dilation * (kernel_size - 1) = " +
                                std::to_string(dilated) + " exceeds 2147483647");
  }
  const int64_t padded = int64_t{2} * padding + length;
  if (padded > limit) {
    throw std::invalid_argument(std::string(operation) + ": 2 * padding + length = " +
                                std::to_string(padded) + " exceeds 2147483647");
  }
}
