// The cuRAND functions the GPU random fills call, resolved from libcurand on first use, so that
// importing the module does not load cuRAND.
#include <curand.h>

#include "cuda/loader/library.h"

namespace {

// The soname carries CURAND_VER_MAJOR from curand.h, pairing the run-time library with the
// headers' major version.
constexpr const char* kCurand = "libcurand.so." SORVEK_STRINGIFY(CURAND_VER_MAJOR);

}  // namespace

extern "C" {

// rng_type picks the generator algorithm; the generator lives inside libcurand and is released
// with curandDestroyGenerator below.
curandStatus_t CURANDAPI curandCreateGenerator(curandGenerator_t* generator,
                                               curandRngType_t rng_type) {
  static const auto fn =
      library_function<decltype(&curandCreateGenerator)>(kCurand, "curandCreateGenerator");
  return fn(generator, rng_type);
}

curandStatus_t CURANDAPI curandDestroyGenerator(curandGenerator_t generator) {
  static const auto fn =
      library_function<decltype(&curandDestroyGenerator)>(kCurand, "curandDestroyGenerator");
  return fn(generator);
}

// The seed sets the pseudo-random state, so the same seed on the same generator type gives the
// same sequence.
curandStatus_t CURANDAPI curandSetPseudoRandomGeneratorSeed(curandGenerator_t generator,
                                                            unsigned long long seed) {
  static const auto fn = library_function<decltype(&curandSetPseudoRandomGeneratorSeed)>(
      kCurand, "curandSetPseudoRandomGeneratorSeed");
  return fn(generator, seed);
}

// Fills num floats in device memory with values in (0, 1], excluding 0 and including 1; the double
// variant below does the same in double precision.
curandStatus_t CURANDAPI curandGenerateUniform(curandGenerator_t generator, float* outputPtr,
                                               size_t num) {
  static const auto fn =
      library_function<decltype(&curandGenerateUniform)>(kCurand, "curandGenerateUniform");
  return fn(generator, outputPtr, num);
}

curandStatus_t CURANDAPI curandGenerateUniformDouble(curandGenerator_t generator, double* outputPtr,
                                                     size_t num) {
  static const auto fn = library_function<decltype(&curandGenerateUniformDouble)>(
      kCurand, "curandGenerateUniformDouble");
  return fn(generator, outputPtr, num);
}

}  // extern "C"
