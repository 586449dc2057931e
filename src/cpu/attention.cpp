// Host scaled dot-product attention. Each (batch, head) piece runs on one pool thread, fused:
// S = scale Q K^T by serial GEMMs into its rows of the saved weights, the mask, the causal cut
// and the row softmax in place there, then O = P V written straight into the result's
// (..., L, H, Ev) buffer; with the causal cut the products run on blocks of queries or keys that
// skip the cut triangle. Q, K, V and the incoming gradient are read through their strides (the
// query, key and value slices of one projection need no copy). The backward repeats the
// per-piece plan: dV = P^T dO, dP = dO V^T, dS = P (dP - rowsum(dP P)), dQ = scale dS K,
// dK = scale dS^T Q, each gradient written in its operand's head layout. A row with no key taking
// part gets weights 0 (its output and gradients 0).
#include "cpu/attention.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "cpu/serial_blas.h"
#include "cpu/vector_math.h"
#include "tensor/blas_layout.h"
#include "tensor/checks.h"
#include "tensor/element_ops.h"
#include "tensor/interpreter_lock.h"
#include "tensor/parallel.h"

namespace {

// An operand's matrices as BLAS reads them: data, layout, and its piece offsets.
struct Operand {
  TensorPtr t;  // readable by BLAS (a copy when the strides are not)
  BlasLayout layout;

  explicit Operand(const TensorPtr& in) : t(blas_readable(in)), layout(blas_layout(*t)) {}
  const float* at(const AttentionShape& s, int64_t i) const {
    return data_f32(*t) + piece_offset(*t, s, i);
  }
  // Row r of piece i.
  const float* row(const AttentionShape& s, int64_t i, int32_t r) const {
    return at(s, i) + (layout.column_major ? r : int64_t{r} * layout.ld);
  }
  // The transpose of piece i's matrix (rows x cols) as a product's right operand read as
  // stored, and its row stride: a row-major matrix is copied transposed into `scratch` first, as
  // BLAS's small-matrix kernels multiply by a transposed right operand far slower.
  std::pair<const float*, int32_t> transposed_into(const AttentionShape& s, int64_t i, int32_t rows,
                                                   int32_t cols,
                                                   std::vector<float>& scratch) const {
    const float* a = at(s, i);
    if (layout.column_major) return {a, layout.ld};
    scratch.resize(int64_t{rows} * cols);
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t c = 0; c < cols; ++c)
        scratch[int64_t{c} * rows + r] = a[int64_t{r} * layout.ld + c];
    }
    return {scratch.data(), rows};
  }
  // The BLAS flag that reads the matrix as stored.
  CBLAS_TRANSPOSE as_is() const { return layout.column_major ? CblasTrans : CblasNoTrans; }
};

// C (m x n, row stride ldc) = alpha op(A) op(B) with inner size k; zeros when k is 0, which
// BLAS would leave unwritten.
void gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int32_t m, int32_t n, int32_t k, float alpha,
          const float* a, int32_t lda, const float* b, int32_t ldb, float* c, int32_t ldc) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (int32_t r = 0; r < m; ++r) std::memset(c + int64_t{r} * ldc, 0, sizeof(float) * n);
    return;
  }
  cblas_sgemm(CblasRowMajor, ta, tb, m, n, k, alpha, a, lda, b, ldb, 0.0f, c, ldc);
}

// The mask of one piece, read through its strides: element (l, s).
struct PieceMask {
  const void* data = nullptr;
  bool is_bool = false;
  int64_t row = 0, col = 0;

  PieceMask(const TensorPtr& mask, const AttentionShape& s, int64_t i) {
    if (!mask) return;
    const size_t rank = mask->shape.size();
    is_bool = mask->dtype == DType::bool_;
    row = mask->strides[rank - 2];
    col = mask->strides[rank - 1];
    const int64_t offset = piece_offset(*mask, s, i);
    data = is_bool ? static_cast<const void*>(static_cast<const bool*>(mask->data) + offset)
                   : static_cast<const void*>(static_cast<const float*>(mask->data) + offset);
  }
  void apply(float* scores, int64_t l, int32_t n) const {
    if (!data) return;
    if (is_bool) {
      const bool* m = static_cast<const bool*>(data) + l * row;
      for (int32_t j = 0; j < n; ++j) {
        if (!m[j * col]) scores[j] = -INFINITY;
      }
    } else {
      const float* m = static_cast<const float*>(data) + l * row;
      for (int32_t j = 0; j < n; ++j) scores[j] += m[j * col];
    }
  }
};

// Row softmax in place; a row whose every score is -inf (no key takes part) becomes zeros. Every
// pass runs at the vector width: the maximum in 16 lanes (the maximum is the same in any order,
// and x > m ? x : m skips a NaN as a running maximum does), the shift and the division element
// by element, so the weights are those of one scalar loop.
[[gnu::always_inline]] inline void softmax_in_place(VectorIsa isa, float* row, int32_t n) {
  constexpr int kLanes = 16;
  float lanes[kLanes];
  std::fill(lanes, lanes + kLanes, -INFINITY);
  int32_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
#pragma omp simd
    for (int l = 0; l < kLanes; ++l) lanes[l] = row[j + l] > lanes[l] ? row[j + l] : lanes[l];
  }
  for (int l = 0; j + l < n; ++l) lanes[l] = row[j + l] > lanes[l] ? row[j + l] : lanes[l];
  float max = -INFINITY;
  for (int l = 0; l < kLanes; ++l) max = lanes[l] > max ? lanes[l] : max;
  if (max == -INFINITY) {
    // The maximum skips NaN: a row of NaN scores stays NaN rather than passing for one that
    // no key takes part in.
    const bool nan = std::any_of(row, row + n, [](float x) { return std::isnan(x); });
    std::fill(row, row + n, nan ? std::numeric_limits<float>::quiet_NaN() : 0.0f);
    return;
  }
#pragma omp simd
  for (int32_t k = 0; k < n; ++k) row[k] -= max;
  map_host_math<Exp>(isa, row, row, n);
  const float norm = static_cast<float>(sum_in_double(isa, row, n));
#pragma omp simd
  for (int32_t k = 0; k < n; ++k) row[k] /= norm;
}

// A row of dP (its first n keys) in place: times the dropout factors f when given, then
// dS = P (dP - rowsum(dP P)). The row sum adds the exact float products in double in 16 lanes
// (element j to lane j % 16, the lanes combined pairwise), the same on every instruction set.
[[gnu::always_inline]] inline void softmax_grad_in_place(float* d, const float* p, const float* f,
                                                         int32_t n) {
  if (f) {
#pragma omp simd
    for (int32_t k = 0; k < n; ++k) d[k] *= f[k];
  }
  constexpr int kLanes = 16;
  double lanes[kLanes] = {};
  int32_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
#pragma omp simd
    for (int l = 0; l < kLanes; ++l) lanes[l] += static_cast<double>(d[j + l]) * p[j + l];
  }
  for (int l = 0; j + l < n; ++l) lanes[l] += static_cast<double>(d[j + l]) * p[j + l];
  for (int width = kLanes / 2; width > 0; width /= 2) {
    for (int l = 0; l < width; ++l) lanes[l] += lanes[l + width];
  }
  const float rowsum = static_cast<float>(lanes[0]);
#pragma omp simd
  for (int32_t k = 0; k < n; ++k) d[k] = p[k] * (d[k] - rowsum);
}

#define SORVEK_AVX512 "avx512f,avx512dq,avx512vl,avx512bw,fma,prefer-vector-width=512"

using SoftmaxRow = void (*)(VectorIsa, float*, int32_t);
using SoftmaxGradRow = void (*)(float*, const float*, const float*, int32_t);

[[gnu::target(SORVEK_AVX512)]] void softmax_row_avx512(VectorIsa isa, float* row, int32_t n) {
  softmax_in_place(isa, row, n);
}
[[gnu::target("avx2,fma")]] void softmax_row_avx2(VectorIsa isa, float* row, int32_t n) {
  softmax_in_place(isa, row, n);
}
void softmax_row_sse2(VectorIsa isa, float* row, int32_t n) {
  softmax_in_place(isa, row, n);
}

[[gnu::target(SORVEK_AVX512)]] void softmax_grad_row_avx512(float* d, const float* p,
                                                            const float* f, int32_t n) {
  softmax_grad_in_place(d, p, f, n);
}
[[gnu::target("avx2,fma")]] void softmax_grad_row_avx2(float* d, const float* p, const float* f,
                                                       int32_t n) {
  softmax_grad_in_place(d, p, f, n);
}
void softmax_grad_row_sse2(float* d, const float* p, const float* f, int32_t n) {
  softmax_grad_in_place(d, p, f, n);
}

#undef SORVEK_AVX512

// The keys query l may see: all n, or with the causal cut those up to l.
int32_t visible(bool causal, int32_t l, int32_t n) {
  return causal ? std::min(n, l + 1) : n;
}

// With the causal cut, the products run on blocks of this many queries (or keys), each with only
// the keys it sees (or the queries that see it): 3/8 fewer multiply-adds for 64 by 64 pieces,
// whose blocks stay large enough for the BLAS kernels (measured faster than blocks of 32).
constexpr int32_t kCausalBlock = 16;

// f(first, count, keys) for blocks of the L queries: whole without the cut, and the keys the
// block's last query sees.
template <typename F>
void for_query_blocks(bool causal, int32_t L, int32_t S, F f) {
  const int32_t step = causal ? kCausalBlock : std::max(L, 1);
  for (int32_t r = 0; r < L; r += step) {
    const int32_t count = std::min(step, L - r);
    f(r, count, visible(causal, r + count - 1, S));
  }
}

// f(first, count, query) for blocks of the S keys: the first query that sees any of them.
template <typename F>
void for_key_blocks(bool causal, int32_t L, int32_t S, F f) {
  const int32_t step = causal ? kCausalBlock : std::max(S, 1);
  for (int32_t c = 0; c < S; c += step) f(c, std::min(step, S - c), causal ? std::min(L, c) : 0);
}

void check_operands(const AttentionOperands& in, const char* operation) {
  for (const TensorPtr& t : {in.q, in.k, in.v, in.mask, in.dropout}) {
    if (t) require_host(*t, operation);
  }
  if (in.dropout) require_contiguous(*in.dropout, operation);
}

// P times the piece's dropout factors into `out`, or P itself without dropout.
const float* dropped(const float* p, const float* factors, float* out, int64_t count) {
  if (!factors) return p;
  for (int64_t j = 0; j < count; ++j) out[j] = p[j] * factors[j];
  return out;
}

// The distance between a matrix's rows.
int32_t row_stride(const Tensor& t) {
  return static_cast<int32_t>(t.strides[t.shape.size() - 2]);
}

// A gradient of batch + (rows, cols) laid out as its operand is: when the operand's heads (the
// last batch dimension) sit between its rows, as in the query, key and value slices of one
// projection, the gradient is stored (..., rows, H, cols) so that the transposes back to that
// projection's layout are free; otherwise it is dense.
TensorPtr gradient_buffer(const AttentionShape& s, int32_t rows, int32_t cols,
                          const Tensor& operand) {
  const size_t nb = s.batch.size();
  const int64_t heads = nb > 0 ? operand.strides[nb - 1] : 0;
  if (heads == 0 || heads >= operand.strides[nb])
    return new_tensor(s.with_matrix(rows, cols), "cpu");
  AttentionShape interleaved = s;
  interleaved.L = rows;
  interleaved.Ev = cols;
  return attention_output(interleaved, "cpu");
}

}  // namespace

AttentionResult attention_cpu(const AttentionShape& s, const AttentionOperands& in) {
  check_operands(in, "scaled_dot_product_attention");
  AttentionResult r{attention_output(s, "cpu"), new_tensor(s.with_matrix(s.L, s.S), "cpu")};
  if (r.out->size == 0 && r.probs->size == 0) return r;
  const Operand q(in.q), k(in.k), v(in.v);
  const int64_t piece = int64_t{s.L} * s.S;
  float* probs = data_f32(*r.probs);
  float* out = data_f32(*r.out);
  const float* factors = in.dropout ? data_f32(*in.dropout) : nullptr;
  const int32_t ldo = row_stride(*r.out);
  const VectorIsa isa = host_vector_isa();
  const SoftmaxRow softmax =
      for_host_isa<SoftmaxRow>(softmax_row_avx512, softmax_row_avx2, softmax_row_sse2);
  const int64_t work = s.batches * piece * (int64_t{s.E} + s.Ev) / kMultiplyAddsPerWork;
  const WithoutInterpreterLock unlocked(work);
  const SerialBlas serial;
  parallel_ranges(s.batches, work, [&](int64_t first, int64_t last) {
    std::vector<float> scratch(factors ? piece : 0), kt;
    for (int64_t i = first; i < last; ++i) {
      float* p = probs + i * piece;
      // Scores past a block's keys stay unwritten: the rows' cut below zeroes them.
      const auto [kt_data, kt_ld] = k.transposed_into(s, i, s.S, s.E, kt);
      for_query_blocks(in.causal, s.L, s.S, [&](int32_t r0, int32_t rows, int32_t keys) {
        gemm(q.as_is(), CblasNoTrans, rows, keys, s.E, in.scale, q.row(s, i, r0), q.layout.ld,
             kt_data, kt_ld, p + int64_t{r0} * s.S, s.S);
      });
      const PieceMask mask(in.mask, s, i);
      for (int32_t l = 0; l < s.L; ++l) {
        float* row = p + int64_t{l} * s.S;
        // Causal: the keys past the query get weight 0 without an exp each.
        const int32_t seen = visible(in.causal, l, s.S);
        mask.apply(row, l, seen);
        softmax(isa, row, seen);
        std::fill(row + seen, row + s.S, 0.0f);
      }
      const float* pd = dropped(p, factors ? factors + i * piece : nullptr, scratch.data(), piece);
      float* o = out + piece_offset(*r.out, s, i);
      for_query_blocks(in.causal, s.L, s.S, [&](int32_t r0, int32_t rows, int32_t keys) {
        gemm(CblasNoTrans, v.as_is(), rows, s.Ev, keys, 1.0f, pd + int64_t{r0} * s.S, s.S,
             v.at(s, i), v.layout.ld, o + int64_t{r0} * ldo, ldo);
      });
    }
  });
  return r;
}

AttentionGrads attention_backward_cpu(const AttentionShape& s, const AttentionOperands& in,
                                      const TensorPtr& probs, const TensorPtr& dout,
                                      const AttentionWanted& wanted) {
  check_operands(in, "scaled_dot_product_attention backward");
  require_host(*dout, "scaled_dot_product_attention backward");
  require_contiguous(*probs, "scaled_dot_product_attention backward");
  require_gradient_size(*dout, int64_t{s.batches} * s.L * s.Ev);
  AttentionGrads grads;
  if (wanted.q) grads.q = gradient_buffer(s, s.L, s.E, *in.q);
  if (wanted.k) grads.k = gradient_buffer(s, s.S, s.E, *in.k);
  if (wanted.v) grads.v = gradient_buffer(s, s.S, s.Ev, *in.v);
  if (s.batches == 0) return grads;
  const Operand q(in.q), k(in.k), v(in.v), g(dout);
  const int64_t piece = int64_t{s.L} * s.S;
  const float* ps = data_f32(*probs);
  const float* factors = in.dropout ? data_f32(*in.dropout) : nullptr;
  float* dq = grads.q ? data_f32(*grads.q) : nullptr;
  float* dk = grads.k ? data_f32(*grads.k) : nullptr;
  float* dv = grads.v ? data_f32(*grads.v) : nullptr;
  const int32_t ldq = dq ? row_stride(*grads.q) : 0;
  const int32_t ldk = dk ? row_stride(*grads.k) : 0;
  const int32_t ldv = dv ? row_stride(*grads.v) : 0;
  const bool scores = dq || dk;
  const SoftmaxGradRow softmax_grad = for_host_isa<SoftmaxGradRow>(
      softmax_grad_row_avx512, softmax_grad_row_avx2, softmax_grad_row_sse2);
  const int64_t work = s.batches * piece * (2 * int64_t{s.E} + 2 * s.Ev) / kMultiplyAddsPerWork;
  const WithoutInterpreterLock unlocked(work);
  const SerialBlas serial;
  parallel_ranges(s.batches, work, [&](int64_t first, int64_t last) {
    std::vector<float> dropped_p(factors && dv ? piece : 0), dp(scores ? piece : 0), vt;
    for (int64_t i = first; i < last; ++i) {
      const float* p = ps + i * piece;
      const float* f = factors ? factors + i * piece : nullptr;
      if (dv) {
        const float* pd = dropped(p, f, dropped_p.data(), piece);
        float* d = dv + piece_offset(*grads.v, s, i);
        for_key_blocks(in.causal, s.L, s.S, [&](int32_t c0, int32_t cols, int32_t l0) {
          gemm(CblasTrans, g.as_is(), cols, s.Ev, s.L - l0, 1.0f, pd + int64_t{l0} * s.S + c0, s.S,
               g.row(s, i, l0), g.layout.ld, d + int64_t{c0} * ldv, ldv);
        });
      }
      if (!scores) continue;
      const auto [vt_data, vt_ld] = v.transposed_into(s, i, s.S, s.Ev, vt);
      for_query_blocks(in.causal, s.L, s.S, [&](int32_t r0, int32_t rows, int32_t keys) {
        gemm(g.as_is(), CblasNoTrans, rows, keys, s.Ev, 1.0f, g.row(s, i, r0), g.layout.ld, vt_data,
             vt_ld, dp.data() + int64_t{r0} * s.S, s.S);
      });
      for (int32_t l = 0; l < s.L; ++l) {
        float* d = dp.data() + int64_t{l} * s.S;
        const float* pr = p + int64_t{l} * s.S;
        const int32_t seen = visible(in.causal, l, s.S);  // past it P, and so dS, is 0
        softmax_grad(d, pr, f ? f + int64_t{l} * s.S : nullptr, seen);
        std::fill(d + seen, d + s.S, 0.0f);
      }
      if (dq) {
        float* d = dq + piece_offset(*grads.q, s, i);
        for_query_blocks(in.causal, s.L, s.S, [&](int32_t r0, int32_t rows, int32_t keys) {
          gemm(CblasNoTrans, k.as_is(), rows, s.E, keys, in.scale, dp.data() + int64_t{r0} * s.S,
               s.S, k.at(s, i), k.layout.ld, d + int64_t{r0} * ldq, ldq);
        });
      }
      if (dk) {
        float* d = dk + piece_offset(*grads.k, s, i);
        for_key_blocks(in.causal, s.L, s.S, [&](int32_t c0, int32_t cols, int32_t l0) {
          gemm(CblasTrans, q.as_is(), cols, s.E, s.L - l0, in.scale,
               dp.data() + int64_t{l0} * s.S + c0, s.S, q.row(s, i, l0), q.layout.ld,
               d + int64_t{c0} * ldk, ldk);
        });
      }
    }
  });
  return grads;
}
