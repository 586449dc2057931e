// The one routing step that every operation front-end goes through, in this order:
//   1. the path: float32 when the first operand is float32, else the typed path;
//   2. on the typed path, the autograd dtype gate;
//   3. the contiguity step (strided operands replaced by the "contiguous" front-end's copy), on
//      the paths or the device the operation's rule names;
//   4. the device: "cuda" for the first operand's device string "cuda", else the host;
//   5. the backend entry of that device and path;
//   6. on the float32 path, when grad mode is on and an operand requires grad, the recording step:
//      the front-end's `backward` hook makes the backward function from the operands (as the
//      backend saw them) and the result, and the result gets a node over the operands, which
//      keeps the versions of the values OpInfo says the backward function reads.
// A front-end is then a short declaration of its name, contiguity rule, backend entries and
// backward function.
#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "autograd/grad_mode.h"
#include "autograd/graph.h"
#include "tensor/tensor.h"

// Which operands the contiguity step makes contiguous, and on which path or device. on_cuda is
// for operations whose host loops walk any strides while their GPU kernels read dense arrays, so
// that both devices accept the same layouts; it leaves an empty operand as it is, as the host
// does, so that its backend reports the operands' error (shapes, dtypes, empty result) rather
// than the copy's. cuda_dense is for the unary maps, whose host loops also walk any strides: on
// the GPU it copies every strided operand, an empty one too, so that both devices report an
// empty operand alike.
enum class Contiguity { none, float32_path, both_paths, on_cuda, cuda_dense };

struct OpInfo {
  const char* name;  // the node name, also the operation's name in messages
  Contiguity contiguity;
  Saves saves = {};  // what the backward function reads (graph.h); by default everything
};

// The backend entries of one device: one for the float32 path and one for the typed path, each
// called with the operands. nullptr for the typed entry means the operation has no typed path:
// the float32 entry then receives every dtype (and rejects the others), with no gate.
template <typename Float32, typename Typed = std::nullptr_t>
struct DeviceEntries {
  Float32 float32;
  Typed typed = nullptr;
};
template <typename Float32>
DeviceEntries(Float32) -> DeviceEntries<Float32>;
template <typename Float32, typename Typed>
DeviceEntries(Float32, Typed) -> DeviceEntries<Float32, Typed>;

// The contiguity step: a strided operand is replaced by the "contiguous" front-end's copy.
TensorPtr contiguous_op(TensorPtr x);

template <size_t N, typename Host, typename Cuda, typename Backward>
TensorPtr route(const OpInfo& op, TensorPtr (&&operands)[N], const Host& host, const Cuda& cuda,
                const Backward& backward) {
  std::array<TensorPtr, N> ops;
  for (size_t i = 0; i < N; ++i) ops[i] = std::move(operands[i]);
  constexpr bool has_typed_path = !std::is_null_pointer_v<decltype(host.typed)>;
  const bool float32_path = is_float32(ops[0]->dtype) || !has_typed_path;
  if (!float32_path) require_no_grad_for_typed(ops[0]->dtype, ops);
  const bool on_cuda = ops[0]->is_cuda();
  if (op.contiguity == Contiguity::both_paths ||
      (op.contiguity == Contiguity::float32_path && float32_path)) {
    for (TensorPtr& t : ops) {
      if (!t->is_contiguous()) t = contiguous_op(t);
    }
  } else if ((op.contiguity == Contiguity::on_cuda || op.contiguity == Contiguity::cuda_dense) &&
             on_cuda) {
    const bool empty_too = op.contiguity == Contiguity::cuda_dense;
    for (TensorPtr& t : ops) {
      if (!t->is_contiguous() && (t->size != 0 || empty_too)) t = contiguous_op(t);
    }
  }
  if constexpr (has_typed_path) {
    if (!float32_path) return on_cuda ? std::apply(cuda.typed, ops) : std::apply(host.typed, ops);
  }
  TensorPtr result = on_cuda ? std::apply(cuda.float32, ops) : std::apply(host.float32, ops);
  if (wants_grad(ops)) {
    record(result, op.name, TensorList(ops.begin(), ops.end()), backward(ops, result), op.saves);
  }
  return result;
}
