// GPU dtype conversion: one strided map kernel per pair of source and target element types,
//   broadcast_map_kernel<Out, CastTo<Out>, In>   for In, Out each of the five element types.
#include "cuda/casts.h"

#include "cuda/broadcast_map.h"
#include "tensor/element_ops.h"

TensorPtr cuda_cast(const TensorPtr& x, DType dtype) {
  return visit_dtype(EveryType{}, x->dtype, {"to"}, [&](auto from) {
    return visit_dtype(EveryType{}, dtype, {"to"}, [&](auto to) {
      using In = decltype(from);
      using Out = decltype(to);
      return mapped_tensor_cuda<Out, In>("to", CastTo<Out>{}, x);
    });
  });
}
