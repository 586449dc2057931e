// Resolution of typed device names to stored ones, so that a misspelt device is an error instead
// of a host tensor labelled with the misspelling.
#include "tensor/device_name.h"

#include <stdexcept>

#include "device/memory.h"

std::string device_name(const std::string& name) {
  if (name == "cpu") return "cpu";
  if (name == "cuda" || name == "cuda:0") {
    require_usable_gpu();
    return "cuda";
  }
  std::string message = "unsupported device '" + name + "': ";
  if (name.starts_with("cuda:")) message += "sorvek computes on the current CUDA device only; ";
  throw std::invalid_argument(message + "use 'cpu', 'cuda' or 'cuda:0'");
}
