// Counts of the runtime calls that allocate, wait for the device or launch work, so that tests and
// the step profile can tell a training step that keeps the device busy from one that stalls it.
#include <atomic>

#include "gpuemu/faults.h"
#include "internal.h"

namespace {

constexpr int kCounters = static_cast<int>(gpuemu::Counted::library_call) + 1;
std::atomic<long> counters[kCounters];

}  // namespace

namespace gpuemu {

void count(Counted what) {
  counters[static_cast<int>(what)].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace gpuemu

extern "C" {

void gpuemu_counts_read(gpuemu_counts* out) {
  auto get = [](gpuemu::Counted what) { return counters[static_cast<int>(what)].load(); };
  using gpuemu::Counted;
  *out = {get(Counted::malloc), get(Counted::free),   get(Counted::h2d),
          get(Counted::d2h),    get(Counted::d2d),    get(Counted::memset),
          get(Counted::sync),   get(Counted::launch), get(Counted::library_call)};
}

void gpuemu_counts_reset(void) {
  for (auto& counter : counters) counter.store(0);
}
}
