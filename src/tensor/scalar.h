// The number of an arithmetic-with-a-scalar operation as the caller gave it: an integer, kept
// exactly in 64 bits, or a floating-point value in double precision. Each path converts it once
// to its element type, so an int64 tensor plus 16777217 or a float64 tensor plus 1e300 is exact
// instead of passing through float32 on the way.
#pragma once

#include <cstdint>
#include <type_traits>

#include "tensor/element_ops.h"

struct Scalar {
  bool integral = false;
  int64_t integer = 0;   // the value when integral
  double real = 0.0;     // the value otherwise
  bool boolean = false;  // given as True or False (then integral, 1 or 0): promotes as bool

  Scalar() = default;
  // Implicit, so that the operations' own constants (-1.0f for a negation) read as written.
  Scalar(double value) : real(value) {}
  static Scalar of_integer(int64_t value) {
    Scalar s(0.0);
    s.integral = true;
    s.integer = value;
    return s;
  }
};

// The scalar in element type T: integers saturate at T's limits (a float is first truncated
// toward zero), float64 takes the nearest double, float32 rounds from double precision as a
// float argument always has.
template <typename T>
T scalar_as(const Scalar& s) {
  if constexpr (std::is_integral_v<T>) {
    if (!s.integral) return saturating_cast<T>(s.real);
    if constexpr (sizeof(T) < sizeof(int64_t)) {
      if (s.integer < IntegerLimits<T>::min) return IntegerLimits<T>::min;
      if (s.integer > IntegerLimits<T>::max) return IntegerLimits<T>::max;
    }
    return static_cast<T>(s.integer);
  } else {
    return static_cast<T>(s.integral ? static_cast<double>(s.integer) : s.real);
  }
}
