// Integer and slice indexing. The binding layer describes the Python index object item by item;
// this layer resolves each item against its dimension.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tensor/tensor.h"

// One item of an index, in the order of the dimensions it applies to.
struct IndexItem {
  enum class Kind {
    integer,        // `value`; when `huge` the int does not fit 64 bits and `text` is its decimal
    slice,          // start, stop, step as the interpreter unpacks a slice (step is never 0)
    invalid_slice,  // a slice the interpreter could not unpack
    other,          // neither int nor slice; `text` is the text of its type
  };
  Kind kind = Kind::other;
  int64_t value = 0;
  bool huge = false;
  int64_t start = 0, stop = 0, step = 1;
  std::string text;
};

// What indexing did to one source dimension (kept by autograd for the backward pass).
struct IndexRecord {
  bool is_int = false;
  int32_t index = 0;  // resolved integer index when is_int
  int32_t start = 0;  // resolved slice start
  int32_t step = 1;   // slice step; 1 for a dimension not indexed, 0 for an integer index
};

// The view selected by `items`; `records` (if given) receives one IndexRecord per source
// dimension.
TensorPtr getitem(const TensorPtr& t, const std::vector<IndexItem>& items,
                  std::vector<IndexRecord>* records = nullptr);
