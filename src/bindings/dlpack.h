// The DLPack C ABI (version 1): the plain structs that frameworks hand each other to share a
// tensor's memory, written from the published layout (field order and types are the contract),
// the names of the Python capsules that carry them, and how sorvek's dtypes are described there.
#pragma once

#include <cstdint>

#include "tensor/dtype.h"

extern "C" {

struct DLPackVersion {
  uint32_t major;
  uint32_t minor;
};

// Device types are 32-bit enum values in the ABI; the two sorvek knows.
constexpr int32_t kDLCPU = 1;
constexpr int32_t kDLCUDA = 2;

struct DLDevice {
  int32_t device_type;
  int32_t device_id;
};

// Type codes of DLDataType::code that name the kinds a message may mention.
constexpr uint8_t kDLInt = 0;
constexpr uint8_t kDLUInt = 1;
constexpr uint8_t kDLFloat = 2;
constexpr uint8_t kDLBfloat = 4;
constexpr uint8_t kDLComplex = 5;
constexpr uint8_t kDLBool = 6;

struct DLDataType {
  uint8_t code;
  uint8_t bits;
  uint16_t lanes;
};

struct DLTensor {
  void* data;
  DLDevice device;
  int32_t ndim;
  DLDataType dtype;
  int64_t* shape;
  int64_t* strides;  // in elements; may be null (row-major) from producers before version 1.2
  uint64_t byte_offset;
};

// The unversioned managed tensor, carried by a capsule named "dltensor".
struct DLManagedTensor {
  DLTensor dl_tensor;
  void* manager_ctx;
  void (*deleter)(DLManagedTensor* self);
};

constexpr uint64_t kDLPackFlagReadOnly = uint64_t{1} << 0;
constexpr uint64_t kDLPackFlagIsCopied = uint64_t{1} << 1;

// The versioned managed tensor, carried by a capsule named "dltensor_versioned". Everything up to
// `flags` keeps its place in later major versions, so the deleter can always be found.
struct DLManagedTensorVersioned {
  DLPackVersion version;
  void* manager_ctx;
  void (*deleter)(DLManagedTensorVersioned* self);
  uint64_t flags;
  DLTensor dl_tensor;
};

}  // extern "C"

// The version sorvek writes and reads.
constexpr DLPackVersion kDLPackVersion{1, 0};

// The capsule names of each managed-tensor kind: fresh, and once a consumer took it over.
template <typename Managed>
struct DLPackCapsule;
template <>
struct DLPackCapsule<DLManagedTensor> {
  static constexpr const char* fresh = "dltensor";
  static constexpr const char* used = "used_dltensor";
};
template <>
struct DLPackCapsule<DLManagedTensorVersioned> {
  static constexpr const char* fresh = "dltensor_versioned";
  static constexpr const char* used = "used_dltensor_versioned";
};

// A dtype as DLPack describes it: signed integers and IEEE floats of the element's width, and
// bool as one byte per element.
inline DLDataType dlpack_dtype(DType dtype) {
  const uint8_t code = dtype == DType::bool_ ? kDLBool : is_integer(dtype) ? kDLInt : kDLFloat;
  return {code, static_cast<uint8_t>(dtype_size(dtype) * 8), 1};
}
