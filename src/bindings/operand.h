// The operand of the operators and functions that take a Tensor or a number, read by one caster.
#pragma once

#include "bindings/bindings.h"

// The other operand of an arithmetic operator: a Tensor, or else a number.
struct Operand {
  TensorPtr tensor;
  Scalar number;  // the value when `tensor` is empty
};

// An Operand is read in the order two overloads (number, then Tensor) were tried: first each
// without conversions, then each with them. So a number-like object is a number exactly when it
// was before, and a Tensor is never converted to a number.
namespace pybind11::detail {
template <>
struct type_caster<Operand> {
  PYBIND11_TYPE_CASTER(Operand, make_caster<TensorPtr>::name + const_name(" | ") +
                                    make_caster<Scalar>::name);
  bool load(handle src, bool convert) {
    for (const bool with_conversions : {false, true}) {
      if (with_conversions && !convert) break;
      if (load_number(src, with_conversions) || load_tensor(src, with_conversions)) return true;
    }
    return false;
  }

 private:
  bool load_number(handle src, bool convert) {
    make_caster<Scalar> number;
    if (!number.load(src, convert)) return false;
    value.number = cast_op<Scalar>(number);
    return true;
  }
  bool load_tensor(handle src, bool convert) {
    make_caster<TensorPtr> tensor;
    if (!tensor.load(src, convert)) return false;
    value.tensor = std::move(static_cast<TensorPtr&>(tensor));
    return true;
  }
};
}  // namespace pybind11::detail
