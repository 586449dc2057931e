// GPU random fills through cuRAND: uniform floats, and integers mapped from uniform floats. One
// generator serves the process: consecutive calls with the same seed continue its sequence, a
// call with another seed restarts it from that seed. The values differ from the host fills'.
#pragma once

#include <cstdint>

#include "tensor/tensor.h"

// A contiguous float32 / float64 tensor on "cuda" filled with values in (0, 1].
void generate_random(Tensor& t, uint64_t seed);
// A contiguous int32 / int64 tensor on "cuda" filled with values in [low, high); high - low must
// fit the element type.
void generate_randint(Tensor& t, int64_t low, int64_t high, uint64_t seed);
