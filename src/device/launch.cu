// The launch check shared by every launcher.
#include "device/launch.h"

#include <stdexcept>
#include <string>

void check_launch() {
  const cudaError_t error = cudaGetLastError();
  if (error != cudaSuccess) {
    throw std::runtime_error(std::string("CUDA kernel launch failed: ") +
                             cudaGetErrorString(error));
  }
}
