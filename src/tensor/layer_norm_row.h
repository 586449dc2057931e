// The per-row formulas of layer normalisation over float32 rows of n elements, which the host
// loops and the GPU kernels both call: the row's statistics from one pass of sums, the normalised
// value, and the input gradient from the row's two gradient sums.
//
// The statistics are sums of d = x - shift and d * d, the shift being the row's first element: a
// single pass, without the loss of precision of raw sums of squares when the mean is large
// against the spread. Partial sums combine by addition, so per-thread parts and a block's tree
// give the same statistics as a sequential loop up to the order of the additions. Acc is the
// accumulation type (double on the host, float on the GPU).
#pragma once

#include <math.h>

#include <cstdint>

#include "tensor/element_ops.h"
#include "tensor/tensor.h"

template <typename Acc>
struct LayerNormSums {
  Acc sum = 0;      // of x - shift
  Acc squares = 0;  // of (x - shift)^2

  SORVEK_HD void add(float x, float shift) {
    const Acc d = static_cast<Acc>(x) - static_cast<Acc>(shift);
    sum += d;
    squares += d * d;
  }
  SORVEK_HD LayerNormSums operator+(const LayerNormSums& o) const {
    return {sum + o.sum, squares + o.squares};
  }
};

// The gradient sums of a row: of w * dy and of w * dy * xhat.
template <typename Acc>
struct LayerNormGradSums {
  Acc dy = 0;
  Acc dy_xhat = 0;

  SORVEK_HD LayerNormGradSums operator+(const LayerNormGradSums& o) const {
    return {dy + o.dy, dy_xhat + o.dy_xhat};
  }
};

struct LayerNormRow {
  double eps;

  // The mean and 1 / sqrt(biased variance + eps) of a row of n > 0 elements from its sums.
  template <typename Acc>
  SORVEK_HD void finish(const LayerNormSums<Acc>& s, int64_t n, float shift, float* mean,
                        float* rstd) const {
    const Acc m = s.sum / static_cast<Acc>(n);
    Acc var = s.squares / static_cast<Acc>(n) - m * m;
    if (var < 0) var = 0;  // rounding of the difference; NaN passes through
    *mean = static_cast<float>(static_cast<Acc>(shift) + m);
    *rstd = static_cast<float>(static_cast<Acc>(1) / sqrt(var + static_cast<Acc>(eps)));
  }

  // The normalised value times the weight plus the bias; w 1 and b 0 without affine parameters.
  SORVEK_HD static float xhat(float x, float mean, float rstd) { return (x - mean) * rstd; }
  SORVEK_HD static float value(float x, float mean, float rstd, float w, float b) {
    return xhat(x, mean, rstd) * w + b;
  }

  // The gradient sums' terms of element x with incoming gradient dy and weight w.
  template <typename Acc>
  SORVEK_HD static void add_grad(LayerNormGradSums<Acc>& s, float x, float dy, float w, float mean,
                                 float rstd) {
    const Acc wdy = static_cast<Acc>(w) * static_cast<Acc>(dy);
    s.dy += wdy;
    s.dy_xhat += wdy * static_cast<Acc>(xhat(x, mean, rstd));
  }

  // dx = rstd * (w dy - mean(w dy) - xhat * mean(w dy xhat)), the means over the row's n elements.
  template <typename Acc>
  SORVEK_HD static float input_grad(float x, float dy, float w, float mean, float rstd,
                                    const LayerNormGradSums<Acc>& s, int64_t n) {
    const Acc wdy = static_cast<Acc>(w) * static_cast<Acc>(dy);
    const Acc inv_n = static_cast<Acc>(1) / static_cast<Acc>(n);
    const Acc centred =
        wdy - s.dy * inv_n - static_cast<Acc>(xhat(x, mean, rstd)) * s.dy_xhat * inv_n;
    return static_cast<float>(static_cast<Acc>(rstd) * centred);
  }
};

// What the backends of both devices return: the forward's result with the rows' statistics
// ([rows] each) that the backward reads, and the gradients a backward pass asked for (the
// others null).
struct LayerNormResult {
  TensorPtr y, mean, rstd;
};
struct LayerNormGrads {
  TensorPtr input, weight, bias;
};
// Which gradients a backward pass computes, and the shape of the affine parameters' gradients.
struct LayerNormWanted {
  bool input, weight, bias;
  Shape param_shape;
};
