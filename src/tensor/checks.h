// Operand checks shared by the host and GPU backends: their kernels read operands as plain
// arrays of one element type in one memory, so an operand on the other device or of another
// dtype would be read wrongly or out of bounds. These checks reject such operands. They take the
// operation's name as a view: it becomes text only in the message of a failing check.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "tensor/tensor.h"

inline void require_host(const Tensor& t, std::string_view operation) {
  if (t.is_cuda()) {
    throw std::runtime_error(std::string(operation) +
                             "(): operand is on device 'cuda' but the operation runs "
                             "on the host; move it with .to(\"cpu\") first");
  }
}

inline void require_cuda(const Tensor& t, std::string_view operation) {
  if (!t.is_cuda()) {
    throw std::runtime_error(std::string(operation) + "(): operand is on device '" + t.device +
                             "' but the operation runs on 'cuda'; move it with .to(\"cuda\") "
                             "first");
  }
}

inline void require_same_dtype(const Tensor& a, const Tensor& b, std::string_view operation) {
  if (a.dtype != b.dtype) {
    throw std::runtime_error(std::string(operation) + "(): operands have different dtypes ('" +
                             dtype_name(a.dtype) + "' and '" + dtype_name(b.dtype) + "')");
  }
}

// The fused losses read both operands as flat arrays of the first one's length; operands of
// different shapes would be read past the end of the smaller one.
inline void require_same_shape(const Tensor& a, const Tensor& b, std::string_view operation) {
  if (a.shape != b.shape) {
    throw std::invalid_argument(std::string(operation) +
                                "(): operands must have the same shape, got " +
                                shape_text(a.shape) + " vs " + shape_text(b.shape));
  }
}

// Kernels walk their operands as dense row-major arrays; a strided view would be read wrongly.
inline void require_contiguous(const Tensor& t, std::string_view operation) {
  if (!t.is_contiguous()) {
    throw std::invalid_argument(std::string(operation) +
                                " requires a contiguous tensor. Call .contiguous() first.");
  }
}
inline void require_contiguous(const Tensor& a, const Tensor& b, std::string_view operation) {
  if (!a.is_contiguous() || !b.is_contiguous()) {
    throw std::invalid_argument(std::string(operation) +
                                " requires contiguous tensors. Call .contiguous() first.");
  }
}

// A backward entry reads exactly `count` gradient elements, the forward result's.
inline void require_gradient_size(const Tensor& g, int64_t count) {
  if (g.size != count) {
    throw std::invalid_argument("gradient of shape " + shape_text(g.shape) +
                                " does not match the " + std::to_string(count) +
                                " elements of the forward result");
  }
}

// Integer division has no value for a zero divisor; both backends raise this instead.
[[noreturn]] inline void throw_integer_division_by_zero(std::string_view operation) {
  throw std::domain_error(std::string(operation) + "(): integer division by zero");
}
