// Front-ends of dtype conversion: the cast itself, the promotion rules that mixed operands meet
// in, and 0-d tensors made of numbers.
#include <array>
#include <cstring>
#include <stdexcept>

#include "autograd/frontends.h"
#include "autograd/grad_mode.h"
#include "autograd/routing.h"
#include "cpu/casts.h"
#include "cuda/casts.h"
#include "device/memory.h"

namespace {

// bool < int32 < int64 < float32 < float64.
int promotion_rank(DType dtype) {
  switch (dtype) {
    case DType::bool_:
      return 0;
    case DType::int32:
      return 1;
    case DType::int64:
      return 2;
    case DType::float32:
      return 3;
    case DType::float64:
      return 4;
  }
  throw std::runtime_error("Unknown dtype");
}

}  // namespace

TensorPtr cast_op(TensorPtr x, DType dtype) {
  dtype_name(dtype);  // an unknown code throws here, before anything is read
  if (x->dtype == dtype) return x;
  if (wants_grad(std::array{x})) throw_typed_autograd(is_float32(x->dtype) ? dtype : x->dtype);
  const DType source = x->dtype;
  auto host = [dtype](const TensorPtr& t) { return cast_cpu(t, dtype); };
  auto cuda = [dtype](const TensorPtr& t) { return cuda_cast(t, dtype); };
  // Nothing records here: the check above raises instead, as only float32 carries gradients.
  // A recording cast would send the gradient back cast to the source dtype.
  auto backward = [source](const std::array<TensorPtr, 1>&, const TensorPtr&) -> BackwardFn {
    return [source](const TensorPtr& g) -> TensorList { return {cast_op(g, source)}; };
  };
  return route({"to", Contiguity::none}, {std::move(x)}, DeviceEntries{host, host},
               DeviceEntries{cuda, cuda}, backward);
}

DType promote_types(DType a, DType b) {
  return promotion_rank(a) >= promotion_rank(b) ? a : b;
}

DType own_number_dtype(const Scalar& s) {
  if (s.boolean) return DType::bool_;
  return s.integral ? DType::int64 : DType::float32;
}

DType number_dtype(DType dtype, const Scalar& s) {
  const DType own = own_number_dtype(s);
  if (own == DType::bool_) return dtype;
  if (own == DType::float32) return is_integer(dtype) || dtype == DType::bool_ ? own : dtype;
  if (dtype == DType::bool_) return DType::int64;
  if (dtype == DType::int32 && (s.integer < INT32_MIN || s.integer > INT32_MAX)) {
    return DType::int64;
  }
  return dtype;
}

TensorPtr scalar_tensor(const Scalar& s, DType dtype, const std::string& device) {
  TensorPtr t = new_tensor({}, device, dtype);
  visit_dtype(EveryType{}, dtype, {"scalar_tensor"}, [&](auto zero) {
    using T = decltype(zero);
    T value;
    if constexpr (std::is_same_v<T, bool>) {
      value = s.integral ? s.integer != 0 : s.real != 0.0;
    } else {
      value = scalar_as<T>(s);
    }
    if (t->is_cuda()) {
      copy_to_device(t->data, &value, sizeof value);
    } else {
      std::memcpy(t->data, &value, sizeof value);
    }
  });
  return t;
}
