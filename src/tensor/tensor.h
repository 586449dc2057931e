// The Tensor record: an n-dimensional array of one dtype in host or GPU memory, with shape and
// strides in elements and the slots automatic differentiation hangs on it.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tensor/dtype.h"

struct Node;  // autograd graph node

using Shape = std::vector<int32_t>;

// Not enable_shared_from_this: nothing needs a shared reference from a bare Tensor (the bindings
// take and return TensorPtr only), and the weak reference it keeps costs every tensor's
// shared_ptr a count of atomic operations on creation and release.
struct Tensor {
  void* data = nullptr;          // element with all indices zero
  DType dtype = DType::float32;  // a 32-bit code
  int32_t size = 1;              // element count
  Shape shape;
  Shape strides;  // in elements; a view may have any, including negative ones
  std::string device;
  bool requires_grad = false;
  std::shared_ptr<Tensor> grad;
  std::shared_ptr<Node> grad_fn;
  std::shared_ptr<Tensor> base;  // the tensor this one is a view of; empty when owning
  Tensor* owner = nullptr;       // a view's owning tensor, the end of its chain of bases
  // Counts the in-place writes to the memory of an owning tensor (through it or any of its
  // views); read through version(). Changed under the interpreter lock, like the rest.
  uint64_t writes = 0;
  // Autograd's count of the in-place writes that gave an owning tensor a new history; a view
  // keeps the count it last saw, so that a view whose history predates its base's can tell.
  uint64_t rebases = 0;
  void* storage = nullptr;  // the allocation released on destruction; null for a view
  // What keeps memory that another library owns alive: set on an owning tensor over external
  // memory (whose `storage` is null), released once with the tensor; empty otherwise.
  std::shared_ptr<void> keep_alive;

  // Owning tensor with uninitialised memory. Use new_tensor(), which keeps it in shared ownership.
  Tensor(const Shape& shape, const std::string& device, DType dtype);
  // Owning tensor over memory someone else allocated, row-major from `data`; `keep_alive` holds
  // that memory. Use external_tensor().
  Tensor(void* data, const Shape& shape, const std::string& device, DType dtype,
         std::shared_ptr<void> keep_alive);
  // View of `base` starting `offset` elements past base->data. Use make_view().
  Tensor(std::shared_ptr<Tensor> base, int32_t offset, Shape shape, Shape strides);
  ~Tensor();
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  // Tensors are made only inside shared ownership, by the two constructors above. The binding
  // library asks for raw memory only for an object that skipped construction (Python's
  // Tensor.__new__ without __init__); refusing it turns every use of that object into a
  // std::invalid_argument instead of a read of uninitialised memory.
  static void* operator new(size_t bytes);
  static void operator delete(void* p) noexcept;

  // Asked several times by every operation: a length check and one 4-byte comparison, which
  // `device == "cuda"` (a call to memcmp) is not.
  bool is_cuda() const { return device.size() == 4 && std::memcmp(device.data(), "cuda", 4) == 0; }
  bool is_contiguous() const;
};

using TensorPtr = std::shared_ptr<Tensor>;

TensorPtr new_tensor(const Shape& shape, const std::string& device, DType dtype = DType::float32);
// shape and strides by value: a view's are usually built for it, and then move in.
TensorPtr make_view(TensorPtr base, int32_t offset, Shape shape, Shape strides);
TensorPtr external_tensor(void* data, const Shape& shape, const std::string& device, DType dtype,
                          std::shared_ptr<void> keep_alive);
// Whether two tensors are views of one allocation (or the same tensor).
bool shares_storage(const Tensor& a, const Tensor& b);
// The owning tensor at the end of t's chain of bases (t itself when owning).
Tensor& owning_tensor(const Tensor& t);
// The version counter of t's memory, shared by every view of one allocation: it grows with each
// in-place write, so a value recorded for the backward pass can tell whether it still holds.
// Memory shared out through DLPack or the CUDA array interface is written without it.
uint64_t version(const Tensor& t);
void bump_version(const Tensor& t);
// Whether t is a view whose owning tensor got a new history (an in-place write recorded into it)
// after t's own history was made: t's history then leads to values that are no longer there.
bool history_outdated(const Tensor& t);

// Drops a reference without recursing: a tensor ends by handing its base, node and gradient
// here, and one loop on the stack releases whatever they held in turn. A chain of 100,000
// recorded operations or views is thus freed iteratively instead of by 100,000 nested
// destructors.
void drop_later(std::shared_ptr<void> reference);

Shape contiguous_strides(const Shape& shape);
// The shape as a Python tuple: "(2, 3)", "(5,)", "()".
std::string shape_text(const Shape& shape);
// The tensor's elements as float32, after require_float32 for "this operation".
float* data_f32(const Tensor& t);
