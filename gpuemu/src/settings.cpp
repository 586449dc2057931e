// The emulator's settings, read once from the environment:
//   GPUEMU_THREAD_ORDER=forward|reverse|shuffle[:SEED]   (default forward)
//     the order in which the threads of a block run between two barriers. A kernel that reads a
//     value another thread wrote without a __syncthreads() in between works by luck in one order
//     and fails in another; shuffle draws a new order for every barrier phase of every block,
//     the same for one seed (default 1) on every run.
//   GPUEMU_POISON=1|0   (default 1)
//     fill fresh device allocations and each block's dynamic shared memory with 0xFF bytes (NaN
//     floats, -1 integers), so that reading memory nobody wrote gives a visibly wrong result.
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"

namespace {

gpuemu::Settings read_settings() {
  gpuemu::Settings s;
  if (const char* order = std::getenv("GPUEMU_THREAD_ORDER")) {
    const std::string text = order;
    if (text == "forward") {
      s.thread_order = gpuemu::ThreadOrder::forward;
    } else if (text == "reverse") {
      s.thread_order = gpuemu::ThreadOrder::reverse;
    } else if (text == "shuffle") {
      s.thread_order = gpuemu::ThreadOrder::shuffle;
    } else if (text.rfind("shuffle:", 0) == 0 && text.size() > 8 &&
               text.find_first_not_of("0123456789", 8) == std::string::npos) {
      s.thread_order = gpuemu::ThreadOrder::shuffle;
      s.shuffle_seed = std::strtoull(text.c_str() + 8, nullptr, 10);
    } else {
      gpuemu::fail("GPUEMU_THREAD_ORDER=%s: expected forward, reverse, shuffle or shuffle:SEED",
                   order);
    }
  }
  if (const char* poison = std::getenv("GPUEMU_POISON")) {
    if (std::strcmp(poison, "0") != 0 && std::strcmp(poison, "1") != 0) {
      gpuemu::fail("GPUEMU_POISON=%s: expected 0 or 1", poison);
    }
    s.poison = poison[0] == '1';
  }
  return s;
}

}  // namespace

namespace gpuemu {

const Settings& settings() {
  static const Settings s = read_settings();
  return s;
}

void poison(void* ptr, size_t bytes) {
  if (settings().poison && bytes > 0) std::memset(ptr, kPoisonByte, bytes);
}

}  // namespace gpuemu
