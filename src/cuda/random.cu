// GPU random fills. Uniform floats come from the process's one cuRAND generator straight into the
// tensor; integers are mapped from one uniform float per element by our own kernels:
//   float_to_randint32_scalar_kernel   float_to_randint_kernel<int32_t>
//   float_to_randint64_kernel          float_to_randint_kernel<int64_t>
//   float_to_randint32_vec4_kernel     its own kernel, four int32 values per 16-byte step
#include "cuda/random.h"

#include <cuda_runtime.h>
#include <curand.h>

#include <stdexcept>
#include <string>
#include <type_traits>

#include "cuda/block_reduce.h"
#include "cuda/launch_shapes.h"
#include "device/memory.h"
#include "tensor/element_ops.h"

namespace {

// The process's generator. Creating and seeding one costs far more than generating numbers, so
// it is created on first use and re-seeded only when the seed changes; it is destroyed at exit.
struct GpuRandomGenerator {
  curandGenerator_t handle{};
  bool created = false;
  uint64_t last_seed = 0;
  bool seeded = false;
  ~GpuRandomGenerator() {
    if (created) curandDestroyGenerator(handle);
  }
};

// The generator, seeded for `seed`. A failed creation or seeding leaves it uncreated or unseeded,
// so the next call tries again.
curandGenerator_t generator_for(uint64_t seed) {
  static GpuRandomGenerator generator;  // a thread-safe one-time initialisation
  if (!generator.created) {
    if (curandCreateGenerator(&generator.handle, CURAND_RNG_PSEUDO_DEFAULT) !=
        CURAND_STATUS_SUCCESS) {
      throw std::runtime_error("Failed to create cuRAND generator");
    }
    generator.created = true;
  }
  if (!generator.seeded || seed != generator.last_seed) {
    generator.seeded = false;
    // A generator left on its old sequence would make the fill silently unreproducible.
    if (curandSetPseudoRandomGeneratorSeed(generator.handle, seed) != CURAND_STATUS_SUCCESS) {
      throw std::runtime_error("Failed to seed cuRAND generator");
    }
    generator.last_seed = seed;
    generator.seeded = true;
  }
  return generator.handle;
}

// The fills write size consecutive elements from data, so only contiguous GPU tensors qualify.
void require_fill_target(const Tensor& t, const std::string& function) {
  if (!t.is_cuda()) {
    throw std::runtime_error(function + "(): the tensor is on device '" + t.device +
                             "'; use the host fill for host tensors");
  }
  if (!t.is_contiguous()) {
    throw std::invalid_argument(function +
                                "(): the tensor is not contiguous; fill a contiguous tensor "
                                "and copy it into the view with copy_()");
  }
}

template <typename T>
__global__ void float_to_randint_kernel(const float* __restrict__ uniform, T* __restrict__ out,
                                        int n, UniformToRange<T> map) {
  for (int64_t i = first_index(); i < n; i += grid_step()) out[i] = map(__ldg(uniform + i));
}

__global__ void float_to_randint32_vec4_kernel(const float4* __restrict__ uniform,
                                               int4* __restrict__ out, int nvec,
                                               UniformToRange<int32_t> map) {
  for (int64_t i = first_index(); i < nvec; i += grid_step()) {
    const float4 u = __ldg(uniform + i);
    out[i] = int4{map(u.x), map(u.y), map(u.z), map(u.w)};
  }
}

// int32: split vector launch (16-byte steps when both addresses allow, then a one-block scalar
// tail); int64: plain launch. Neither checks the launch: the caller reads the status itself.
template <typename T>
void map_uniforms(const float* uniform, T* out, int32_t n, UniformToRange<T> map) {
  if constexpr (std::is_same_v<T, int32_t>) {
    constexpr int width = Vector<T>::width;
    if (n >= width && aligned16(uniform) && aligned16(out)) {
      const int32_t nvec = n / width, done = nvec * width;
      launch_kernel(float_to_randint32_vec4_kernel, dim3(capped_blocks_for(nvec)),
                    dim3(kBlockThreads), 0, reinterpret_cast<const float4*>(uniform),
                    reinterpret_cast<int4*>(out), nvec, map);
      // The remainder (at most 3) fits one block.
      if (n > done) {
        launch_kernel(float_to_randint_kernel<T>, dim3(1), dim3(kBlockThreads), 0, uniform + done,
                      out + done, n - done, map);
      }
      return;
    }
  }
  launch_kernel(float_to_randint_kernel<T>, dim3(capped_blocks_for(n)), dim3(kBlockThreads), 0,
                uniform, out, n, map);
}

}  // namespace

void generate_random(Tensor& t, uint64_t seed) {
  require_fill_target(t, "generate_random");
  if (t.size == 0) return;
  const curandGenerator_t generator = generator_for(seed);
  curandStatus_t status;
  if (t.dtype == DType::float32) {
    status = curandGenerateUniform(generator, static_cast<float*>(t.data), t.size);
  } else if (t.dtype == DType::float64) {
    status = curandGenerateUniformDouble(generator, static_cast<double*>(t.data), t.size);
  } else {
    throw std::runtime_error(
        "rand() only supports float32/float64 dtypes. Use randint() for integer types.");
  }
  if (status != CURAND_STATUS_SUCCESS) throw std::runtime_error("cuRAND generation failed");
}

void generate_randint(Tensor& t, int64_t low, int64_t high, uint64_t seed) {
  require_fill_target(t, "generate_randint");
  if (!is_integer(t.dtype)) throw std::runtime_error("randint() only supports int32/int64 dtypes.");
  if (low >= high) throw std::invalid_argument("randint(): high must be greater than low");
  visit_dtype(IntegerTypes{}, t.dtype, {"randint"}, [&](auto zero) {
    using T = decltype(zero);
    // The kernels hold the range in T; a wider one would wrap to a wrong range.
    const uint64_t range = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
    if (range > static_cast<uint64_t>(IntegerLimits<T>::max)) {
      throw std::invalid_argument(
          "randint(): high - low must be at most " + std::to_string(IntegerLimits<T>::max) +
          " for an " + dtype_name(t.dtype) + " tensor on the GPU, got " + std::to_string(range));
    }
    if (t.size == 0) return;
    const curandGenerator_t generator = generator_for(seed);
    const DeviceArray<float> uniform = device_array<float>(t.size);
    if (curandGenerateUniform(generator, uniform.get(), t.size) != CURAND_STATUS_SUCCESS) {
      throw std::runtime_error("cuRAND generation failed");
    }
    map_uniforms(uniform.get(), static_cast<T*>(t.data), t.size,
                 UniformToRange<T>{static_cast<T>(low), static_cast<T>(range)});
    const cudaError_t status = cudaGetLastError();
    if (status != cudaSuccess) {
      throw std::runtime_error(std::string("randint kernel launch failed: ") +
                               cudaGetErrorString(status));
    }
  });
}
