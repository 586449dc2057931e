// Host dtype conversion: one strided map per pair of source and target element types.
#include "cpu/casts.h"

#include "cpu/broadcast_map.h"
#include "tensor/element_ops.h"

TensorPtr cast_cpu(const TensorPtr& x, DType dtype) {
  return visit_dtype(EveryType{}, x->dtype, {"to"}, [&](auto from) {
    return visit_dtype(EveryType{}, dtype, {"to"}, [&](auto to) {
      using In = decltype(from);
      using Out = decltype(to);
      return mapped_tensor_cpu<Out, In>("to", CastTo<Out>{}, x);
    });
  });
}
