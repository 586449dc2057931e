// Host matrix products: GEMMs over pieces of the result matrices' rows (or columns) spread over
// the thread pool (or one parallel integer loop), with broadcast batch dimensions resolved by
// operand offsets, never by copies. GEMM reads operands whose matrices have a unit stride in
// either dimension through its transpose flags and leading dimensions; other float layouts are
// copied first. The integer loop follows any strides. A linear layer's product starts from its
// bias (GEMM with beta 1) instead of adding it in a pass of its own.
#include "cpu/matmul.h"

#include <cblas.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "cpu/serial_blas.h"
#include "tensor/blas_layout.h"
#include "tensor/checks.h"
#include "tensor/interpreter_lock.h"
#include "tensor/parallel.h"
#include "tensor/shape_rules.h"
#include "tensor/views.h"

namespace {

CBLAS_TRANSPOSE blas_transpose(const BlasLayout& layout) {
  return layout.column_major ? CblasTrans : CblasNoTrans;
}

// The bias a result row starts from: element j at data[j * step]; null data for none.
template <typename T>
struct BiasRow {
  const T* data = nullptr;
  int64_t step = 1;
};

// Columns [first, first + count) of `rows` result rows (row length ld) set to the bias.
template <typename T>
void fill_bias(T* z, int64_t ld, int64_t rows, int64_t first, int64_t count, BiasRow<T> bias) {
  const T* src = bias.data + first * bias.step;
  for (int64_t r = 0; r < rows; ++r) {
    T* row = z + r * ld;
    if (bias.step == 1) {
      std::memcpy(row, src, sizeof(T) * count);
    } else {
      for (int64_t j = 0; j < count; ++j) row[j] = src[j * bias.step];
    }
  }
}

// out's matrices = a @ b, or the bias plus a @ b: each piece first writes the bias into its part
// of the result, where the GEMM (beta 1) then adds the products, while that part is in cache.
template <typename T, typename Gemm>
void product_into(const TensorPtr& out, const MatmulGeometry& checked, const TensorPtr& a_in,
                  const TensorPtr& b_in, Gemm gemm, BiasRow<T> bias) {
  T* z = static_cast<T*>(out->data);
  const int64_t mn = int64_t{checked.m} * checked.n;
  if (out->size == 0) return;
  if (checked.k == 0) {  // BLAS rejects lda 0 and would leave the result unwritten
    if (bias.data == nullptr) {
      std::memset(z, 0, sizeof(T) * out->size);
    } else {
      fill_bias(z, checked.n, out->size / checked.n, 0, checked.n, bias);
    }
    return;
  }
  const TensorPtr a = blas_readable(a_in), b = blas_readable(b_in);
  const MatmulGeometry g = matmul_geometry(*a, *b);
  const BlasLayout la = blas_layout(*a), lb = blas_layout(*b);
  const T* x = static_cast<const T*>(a->data);
  const T* y = static_cast<const T*>(b->data);
  const T beta = bias.data == nullptr ? T(0) : T(1);
  const WithoutInterpreterLock unlocked(g.batches * mn * g.k);
  // The rows of every result matrix (or their columns, when there are more of them) are one
  // range that the pool splits; a piece is one GEMM per matrix it reaches into.
  const bool by_rows = g.m >= g.n;
  const int64_t lines = by_rows ? g.m : g.n;
  const SerialBlas serial;
  parallel_ranges(g.batches * lines, g.batches * mn * g.k / kMultiplyAddsPerWork,
                  [&](int64_t begin, int64_t end) {
                    for (int64_t line = begin; line < end;) {
                      const int64_t i = line / lines, first = line % lines;
                      const int count = static_cast<int>(std::min(lines - first, end - line));
                      const T* xa = x + g.a_offset(i);
                      const T* yb = y + g.b_offset(i);
                      T* zc = z + i * mn;
                      if (by_rows) {
                        xa += la.column_major ? first : first * la.ld;
                        zc += first * g.n;
                        if (bias.data) fill_bias(zc, g.n, count, 0, g.n, bias);
                      } else {
                        yb += lb.column_major ? first * lb.ld : first;
                        zc += first;
                        if (bias.data) fill_bias(zc, g.n, g.m, first, count, bias);
                      }
                      gemm(CblasRowMajor, blas_transpose(la), blas_transpose(lb),
                           by_rows ? count : g.m, by_rows ? g.n : count, g.k, T(1), xa, la.ld, yb,
                           lb.ld, beta, zc, g.n);
                      line += count;
                    }
                  });
}

template <typename T, typename Gemm>
TensorPtr float_product(const TensorPtr& a, const TensorPtr& b, Gemm gemm) {
  const MatmulGeometry checked = checked_matmul_operands(*a, *b, false, std::is_same_v<T, float>);
  TensorPtr out = new_tensor(checked.result_shape(), "cpu", a->dtype);
  product_into<T>(out, checked, a, b, gemm, {});
  return out;
}

// A strided matrix: element (r, c) at data[r * row + c * col].
template <typename T>
struct StridedMatrix {
  const T* data;
  int64_t row, col;
};

template <typename T>
StridedMatrix<T> matrix_of(const Tensor& t, int64_t offset) {
  const size_t rank = t.shape.size();
  return {static_cast<const T*>(t.data) + offset, t.strides[rank - 2], t.strides[rank - 1]};
}

// Row, column, inner order with a wrapping accumulator of the operand type.
template <typename T>
void integer_product(StridedMatrix<T> a, StridedMatrix<T> b, T* c, int32_t m, int32_t n,
                     int32_t k) {
  using U = std::make_unsigned_t<T>;
  parallel_ranges(m, int64_t{m} * n * k, [&](int64_t first, int64_t last) {
    for (int64_t r = first; r < last; ++r) {
      for (int32_t col = 0; col < n; ++col) {
        U acc = 0;
        for (int32_t p = 0; p < k; ++p) {
          acc += static_cast<U>(a.data[r * a.row + p * a.col]) *
                 static_cast<U>(b.data[p * b.row + col * b.col]);
        }
        c[r * n + col] = static_cast<T>(acc);
      }
    }
  });
}

}  // namespace

TensorPtr matmul_cpu_f32(const TensorPtr& a, const TensorPtr& b) {
  return float_product<float>(a, b, cblas_sgemm);
}

TensorPtr linear_cpu_f32(const TensorPtr& x, const TensorPtr& w, const TensorPtr& bias,
                         const Shape& shape) {
  const TensorPtr wt = transpose2d(w);  // read through the transpose flag, never copied
  const MatmulGeometry checked = checked_matmul_operands(*x, *wt, false, true);
  BiasRow<float> row;
  if (bias) {
    require_host(*bias, "linear");
    row = {data_f32(*bias), bias->strides[0]};
  }
  TensorPtr out = new_tensor(shape, "cpu");
  product_into<float>(out, checked, x, wt, cblas_sgemm, row);
  return out;
}

TensorPtr matmul_cpu_f64(const TensorPtr& a, const TensorPtr& b) {
  return float_product<double>(a, b, cblas_dgemm);
}

TensorPtr matmul_batch_sum_cpu_f32(const TensorPtr& a_in, const TensorPtr& b_in) {
  const MatmulGeometry checked = checked_matmul_operands(*a_in, *b_in, false, true);
  TensorPtr out = new_tensor({checked.m, checked.n}, "cpu");
  float* z = data_f32(*out);
  if (checked.batches == 0 || checked.k == 0) {
    std::memset(z, 0, sizeof(float) * out->size);
    return out;
  }
  const TensorPtr a = blas_readable(a_in), b = blas_readable(b_in);
  const MatmulGeometry g = matmul_geometry(*a, *b);
  const BlasLayout la = blas_layout(*a), lb = blas_layout(*b);
  const float* x = data_f32(*a);
  const float* y = data_f32(*b);
  const WithoutInterpreterLock unlocked(int64_t{g.batches} * g.m * g.n * g.k);
  // Each product added into the result in batch order: the same sum for any thread count.
  for (int64_t i = 0; i < g.batches; ++i) {
    cblas_sgemm(CblasRowMajor, blas_transpose(la), blas_transpose(lb), g.m, g.n, g.k, 1.0f,
                x + g.a_offset(i), la.ld, y + g.b_offset(i), lb.ld, i == 0 ? 0.0f : 1.0f, z, g.n);
  }
  return out;
}

TensorPtr matmul_cpu_int(const TensorPtr& a, const TensorPtr& b) {
  return visit_dtype(
      IntegerTypes{}, a->dtype, {"matmul", "unsupported integer dtype"}, [&](auto zero) {
        using T = decltype(zero);
        const MatmulGeometry g = checked_matmul_operands(*a, *b, false, false);
        TensorPtr out = new_tensor(g.result_shape(), "cpu", a->dtype);
        const int64_t mn = int64_t{g.m} * g.n;
        const WithoutInterpreterLock unlocked(g.batches * mn * g.k);
        for (int64_t i = 0; i < g.batches; ++i) {
          integer_product(matrix_of<T>(*a, g.a_offset(i)), matrix_of<T>(*b, g.b_offset(i)),
                          static_cast<T*>(out->data) + i * mn, g.m, g.n, g.k);
        }
        return out;
      });
}
