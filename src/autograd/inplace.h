// In-place writes: what every write into a tensor's existing elements goes through, so that a
// gradient computed later cannot silently use overwritten values or miss the write's history.
#pragma once

#include "tensor/tensor.h"

// Throws when writing into t while recording would lose a gradient: t is a leaf that requires
// grad, or a view (recorded as one) of such a leaf.
void check_inplace(const Tensor& t);

// The one path of an in-place write: the check, `write` (which changes t's elements), then t's
// version counter bumped, so that nodes which saved t's values refuse to use them.
template <typename Write>
void write_in_place(const Tensor& t, Write&& write) {
  check_inplace(t);
  write();
  bump_version(t);
}

// dst.copy_(src) as an in-place operation. While recording, when src requires grad or dst's
// memory is part of a graph, the write is recorded: an owning dst's history becomes the copy; a
// view's owning tensor gets a history through the write ("copy_slices": the source's gradient
// is taken from the view's elements, the old history gets the rest) and the view a history as
// that region of it.
void copy_op(const TensorPtr& dst, const TensorPtr& src);

// Gives a view whose history is out of date (history_outdated) a history as a region of its
// owning tensor's current one; does nothing for any other tensor.
void refresh_view_history(const TensorPtr& t);
