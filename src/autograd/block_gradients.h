// Gradients that fill one block of their input's gradient: a narrow (and so every piece of a
// split or chunk) sends its gradient into rows first..first+length of one dimension, zeros
// elsewhere. A backward pass that does not record collects such blocks per target and builds the
// target's gradient once, copying each block into place, instead of a zero-filled full tensor
// per block summed afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tensor/tensor.h"

struct BlockGradient {
  Shape shape;  // the input's
  std::string device;
  int32_t dim;
  int64_t first, length;
};

struct PlacedBlock {
  TensorPtr grad;  // shaped like the block
  std::shared_ptr<const BlockGradient> block;
};

// The gradient of a whole input from its blocks (one or more, same input): zeros only where no
// block lands, blocks that meet on the same elements added.
TensorPtr place_blocks(const std::vector<PlacedBlock>& blocks);
