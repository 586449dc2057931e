// Construction and destruction of tensors, and the shape helpers every Part uses.
#include "tensor/tensor.h"

#include <limits>
#include <stdexcept>

#include "device/block_pool.h"
#include "device/memory.h"
#include "tensor/block_cache.h"

namespace {

// Element count of an owning shape, rejecting sizes that are not positive and counts the 32-bit
// `size` cannot hold (a wrapped count would allocate too little memory).
int32_t owning_element_count(const Shape& shape) {
  int64_t count = 1;
  for (int32_t dim : shape) {
    if (dim <= 0) throw std::invalid_argument("Tensor dimensions must be positive");
    count *= dim;
    if (count > std::numeric_limits<int32_t>::max()) {
      throw std::invalid_argument("Tensor of shape " + shape_text(shape) +
                                  " has more than 2147483647 elements");
    }
  }
  return static_cast<int32_t>(count);
}

// References whose release is pending, and whether a release loop is already running on this
// thread (tensors are released under the interpreter lock, but on whichever thread held it).
thread_local std::vector<std::shared_ptr<void>> pending_drops;
thread_local bool draining = false;

}  // namespace

void drop_later(std::shared_ptr<void> reference) {
  // A reference that is not the last ends nothing here: released on return, without the queue.
  if (!reference || reference.use_count() > 1) return;
  pending_drops.push_back(std::move(reference));
  if (draining) return;
  draining = true;
  while (!pending_drops.empty()) {
    std::shared_ptr<void> next = std::move(pending_drops.back());
    pending_drops.pop_back();
    next.reset();  // may end further tensors, which queue their references here
  }
  draining = false;
}

Tensor::Tensor(const Shape& shape_, const std::string& device_, DType dtype_)
    : dtype(dtype_), shape(shape_), device(device_) {
  size = owning_element_count(shape);
  strides = contiguous_strides(shape);
  size_t bytes = dtype_size(dtype) * static_cast<size_t>(size);
  if (!is_cuda()) {
    storage = host_block_cache().acquire(bytes);
  } else if (!is_float32(dtype)) {
    storage = pooled_device_allocate(bytes);
  } else {
    storage = gpu_block_cache().acquire(size);
  }
  data = storage;
}

Tensor::Tensor(void* data_, const Shape& shape_, const std::string& device_, DType dtype_,
               std::shared_ptr<void> keep_alive_)
    : data(data_),
      dtype(dtype_),
      shape(shape_),
      device(device_),
      keep_alive(std::move(keep_alive_)) {
  size = owning_element_count(shape);
  strides = contiguous_strides(shape);
}

Tensor::Tensor(std::shared_ptr<Tensor> base_, int32_t offset, Shape shape_, Shape strides_)
    : dtype(base_->dtype),
      shape(std::move(shape_)),
      strides(std::move(strides_)),
      device(base_->device) {
  size = 1;
  for (int32_t dim : shape) size *= dim;
  data = static_cast<char*>(base_->data) +
         static_cast<ptrdiff_t>(offset) * static_cast<ptrdiff_t>(dtype_size(dtype));
  // One step each, not a walk: chains of views can be 100,000 long.
  owner = base_->base ? base_->owner : base_.get();
  rebases = base_->rebases;
  base = std::move(base_);
}

Tensor::~Tensor() {
  if (!base && storage != nullptr) {
    if (!is_cuda()) {
      host_block_cache().release(dtype_size(dtype) * static_cast<size_t>(size), storage);
    } else if (!is_float32(dtype)) {
      pooled_device_release(storage, dtype_size(dtype) * static_cast<size_t>(size));
    } else {
      gpu_block_cache().release(size, storage);
    }
  }
  drop_later(std::move(base));
  drop_later(std::move(grad_fn));
  drop_later(std::move(grad));
  drop_later(std::move(keep_alive));
}

void* Tensor::operator new(size_t) {
  throw std::invalid_argument(
      "Tensor was not initialised: make tensors with Tensor(shape, device[, dtype]) or "
      "from_numpy()");
}

void Tensor::operator delete(void* p) noexcept {
  ::operator delete(p);
}

// The strides equal contiguous_strides(shape), compared without building that vector.
bool Tensor::is_contiguous() const {
  if (strides.size() != shape.size()) return false;
  int64_t step = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    if (strides[i] != step) return false;
    step *= shape[i];
  }
  return true;
}

TensorPtr new_tensor(const Shape& shape, const std::string& device, DType dtype) {
  return std::make_shared<Tensor>(shape, device, dtype);
}

TensorPtr make_view(TensorPtr base, int32_t offset, Shape shape, Shape strides) {
  return std::make_shared<Tensor>(std::move(base), offset, std::move(shape), std::move(strides));
}

TensorPtr external_tensor(void* data, const Shape& shape, const std::string& device, DType dtype,
                          std::shared_ptr<void> keep_alive) {
  return std::make_shared<Tensor>(data, shape, device, dtype, std::move(keep_alive));
}

// Tensors are only ever made non-const (inside shared ownership), so the cast is sound; it lets
// readers that hold a const view reach the counter they share.
Tensor& owning_tensor(const Tensor& t) {
  return t.base ? *t.owner : const_cast<Tensor&>(t);
}

uint64_t version(const Tensor& t) {
  return owning_tensor(t).writes;
}

void bump_version(const Tensor& t) {
  ++owning_tensor(t).writes;
}

bool history_outdated(const Tensor& t) {
  return t.base && owning_tensor(t).rebases != t.rebases;
}

bool shares_storage(const Tensor& a, const Tensor& b) {
  return &owning_tensor(a) == &owning_tensor(b);
}

Shape contiguous_strides(const Shape& shape) {
  Shape strides(shape.size());
  int32_t step = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = step;
    step *= shape[i];
  }
  return strides;
}

std::string shape_text(const Shape& shape) {
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  text += shape.size() == 1 ? ",)" : ")";
  return text;
}

float* data_f32(const Tensor& t) {
  require_float32(t.dtype, "this operation");
  return static_cast<float*>(t.data);
}
