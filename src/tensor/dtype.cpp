// Element types: sizes, names, the float32-only guard and the typed dispatch's message.
#include "tensor/dtype.h"

#include <stdexcept>

// Byte sizes are bool 1, float32 and int32 4, and float64 and int64 8. The switch lists every
// enumerator, so the throw after it runs only for a value cast from outside the five.
size_t dtype_size(DType dtype) {
  switch (dtype) {
    case DType::bool_:
      return 1;
    case DType::float32:
    case DType::int32:
      return 4;
    case DType::float64:
    case DType::int64:
      return 8;
  }
  throw std::runtime_error("Unknown dtype");
}

const char* dtype_name(DType dtype) {
  switch (dtype) {
    case DType::float32:
      return "float32";
    case DType::float64:
      return "float64";
    case DType::int32:
      return "int32";
    case DType::int64:
      return "int64";
    case DType::bool_:
      return "bool";
  }
  throw std::runtime_error("Unknown dtype");
}

// For example, operation "sum" with int64 gives "sum() does not yet support dtype 'int64'. …".
void throw_not_float32(DType dtype, std::string_view operation) {
  throw std::runtime_error(std::string(operation) + "() does not yet support dtype '" +
                           dtype_name(dtype) +
                           "'. Only float32 is currently fully implemented for this operation; "
                           "float64/int32/int64 support is being added incrementally.");
}

// An unknown code makes dtype_name throw "Unknown dtype" before this message is built.
void throw_unsupported(const UnsupportedDType& message, DType dtype) {
  throw std::runtime_error(std::string(message.operation) + "(): " + message.words + " '" +
                           dtype_name(dtype) + "'");
}
