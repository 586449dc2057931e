// Host comparisons, logic, bitwise operations, float classification, selection and the any/all
// reductions. Operands broadcast and may have any strides; the binary operations take operands
// of one dtype (the front-ends promote first).
#pragma once

#include "tensor/element_ops.h"
#include "tensor/shape_rules.h"
#include "tensor/tensor.h"

TensorPtr compare_cpu(CompareOp op, const TensorPtr& a, const TensorPtr& b);  // bool result
// Integers and bool only; the result has the operands' dtype.
TensorPtr bitwise_cpu(BitwiseOp op, const TensorPtr& a, const TensorPtr& b);
TensorPtr bitwise_not_cpu(const TensorPtr& x);
TensorPtr float_class_cpu(FloatClass test, const TensorPtr& x);  // bool result
// Elements of a where cond holds, else of b; a and b of one dtype, cond bool.
TensorPtr where_cpu(const TensorPtr& a, const TensorPtr& b, const TensorPtr& cond);
// Whether any (all == false) or all elements along split's axis are true: x contiguous bool.
TensorPtr any_all_cpu(bool all, const TensorPtr& x, const AxisSplit& split);
