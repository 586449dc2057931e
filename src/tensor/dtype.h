// Element types: their 32-bit codes, sizes and names, the float32-only guard, and the one dtype
// visitor that turns a runtime code into a C++ element type for every typed loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

// `bool_` is the dtype named "bool" (the keyword is taken); its elements are C++ bools, 0 or 1.
enum class DType : int32_t { float32 = 0, float64 = 1, int32 = 2, int64 = 3, bool_ = 4 };

// Both throw std::runtime_error("Unknown dtype") for a code outside the five.
size_t dtype_size(DType dtype);
const char* dtype_name(DType dtype);

inline bool is_float32(DType dtype) {
  return dtype == DType::float32;
}
inline bool is_integer(DType dtype) {
  return dtype == DType::int32 || dtype == DType::int64;
}

// The guard of operations that only handle float32: throws a std::runtime_error naming the
// operation and the rejected dtype. Inline, and with the name as a view, so that the passing
// check (on every float32 operand) builds no text.
[[noreturn]] void throw_not_float32(DType dtype, std::string_view operation);
inline void require_float32(DType dtype, std::string_view operation) {
  if (!is_float32(dtype)) throw_not_float32(dtype, operation);
}

// The dtype of a C++ element type.
template <typename T>
constexpr DType dtype_of = std::is_same_v<T, float>     ? DType::float32
                           : std::is_same_v<T, double>  ? DType::float64
                           : std::is_same_v<T, int32_t> ? DType::int32
                           : std::is_same_v<T, bool>    ? DType::bool_
                                                        : DType::int64;

// The element types an operation accepts.
template <typename... Ts>
struct ElementTypes {};
using AllTypes = ElementTypes<float, double, int32_t, int64_t>;  // the numeric dtypes
using EveryType = ElementTypes<float, double, int32_t, int64_t, bool>;
using TypedTypes = ElementTypes<double, int32_t, int64_t>;         // the typed (non-float32) paths
using TypedOrBool = ElementTypes<double, int32_t, int64_t, bool>;  // typed paths that count bools
using FloatTypes = ElementTypes<float, double>;
using IntegerTypes = ElementTypes<int32_t, int64_t>;

// What a typed dispatch says when it meets a dtype it does not handle:
// operation + "(): " + words + " '<name>'", by default "relu(): unsupported dtype 'float32'".
struct UnsupportedDType {
  const char* operation;
  const char* words = "unsupported dtype";
};
[[noreturn]] void throw_unsupported(const UnsupportedDType& message, DType dtype);

// Calls fn(T{}) with T the element type of `dtype` when it is one of `Types`, and throws the
// caller's message otherwise. Every typed loop on both backends dispatches through here.
template <typename T, typename... Rest, typename Fn>
decltype(auto) visit_dtype(ElementTypes<T, Rest...>, DType dtype, const UnsupportedDType& message,
                           Fn&& fn) {
  if (dtype == dtype_of<T>) return fn(T{});
  if constexpr (sizeof...(Rest) > 0) {
    return visit_dtype(ElementTypes<Rest...>{}, dtype, message, fn);
  } else {
    throw_unsupported(message, dtype);
  }
}
