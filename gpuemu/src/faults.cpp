// Pending injected faults and the fatal-error report of the emulator's bug detectors.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gpuemu/faults.h"
#include "internal.h"

namespace {

// Guards every variable below, including the launch log that kernel launches on several host
// threads append to.
std::mutex fault_mutex;
// Counts down by one per allocation. The allocation that brings it to 0 fails.
int allocations_until_failure = 0;  // 0: none pending
int launch_failure = 0;
// Holds one pending status per function name. Injecting again for the same name replaces the
// earlier status.
std::map<std::string, int> call_failures;
std::map<std::string, long> call_counts;  // every library call, failed or not
std::vector<gpuemu_launch_record> launch_log;
bool launch_log_on = false;

}  // namespace

namespace gpuemu {

// Prefixes the message, flushes stderr so the text survives, then aborts. It never returns.
void fail(const char* format, ...) {
  std::fprintf(stderr, "gpuemu: ");
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  std::fflush(stderr);
  std::abort();
}

bool take_allocation_failure() {
  std::lock_guard<std::mutex> lock(fault_mutex);
  // Example: nth 2 gives 2 to 1 on the first allocation (no failure) and 1 to 0 on the second
  // (failure). After that the counter stays at 0 and no further allocation fails.
  return allocations_until_failure > 0 && --allocations_until_failure == 0;
}

int take_launch_failure() {
  std::lock_guard<std::mutex> lock(fault_mutex);
  // Reads and clears the pending failure together under the lock, so only one launch receives it.
  int error = launch_failure;
  launch_failure = 0;
  return error;
}

int take_call_failure(const char* function) {
  // Counted before the lookup, both in the global counter and per name, so calls that fail are
  // counted too.
  count(Counted::library_call);
  std::lock_guard<std::mutex> lock(fault_mutex);
  ++call_counts[function];
  auto found = call_failures.find(function);
  if (found == call_failures.end()) return 0;
  int status = found->second;
  // Erasing the entry makes the fault apply to one call only.
  call_failures.erase(found);
  return status;
}

void record_launch(dim3 grid, dim3 block, size_t shared_bytes) {
  std::lock_guard<std::mutex> lock(fault_mutex);
  // Attempts made while the log is off are dropped; stopping the log keeps what it already holds.
  if (launch_log_on)
    launch_log.push_back({grid.x, grid.y, grid.z, block.x, block.y, block.z, shared_bytes});
}

}  // namespace gpuemu

extern "C" {

void gpuemu_launch_log_start(void) {
  std::lock_guard<std::mutex> lock(fault_mutex);
  launch_log.clear();
  launch_log_on = true;
}

void gpuemu_launch_log_stop(void) {
  std::lock_guard<std::mutex> lock(fault_mutex);
  launch_log_on = false;
}

long gpuemu_launch_log_size(void) {
  std::lock_guard<std::mutex> lock(fault_mutex);
  return static_cast<long>(launch_log.size());
}

int gpuemu_launch_log_entry(long i, gpuemu_launch_record* out) {
  std::lock_guard<std::mutex> lock(fault_mutex);
  // *out is left untouched when i is out of range.
  if (i < 0 || i >= static_cast<long>(launch_log.size())) return 0;
  *out = launch_log[static_cast<size_t>(i)];
  return 1;
}

void gpuemu_fail_allocation(int nth) {
  std::lock_guard<std::mutex> lock(fault_mutex);
  allocations_until_failure = nth;
}

void gpuemu_fail_next_launch(int error) {
  std::lock_guard<std::mutex> lock(fault_mutex);
  launch_failure = error;
}

void gpuemu_fail_next_call(const char* function, int status) {
  std::lock_guard<std::mutex> lock(fault_mutex);
  call_failures[function] = status;
}

long gpuemu_call_count(const char* function) {
  std::lock_guard<std::mutex> lock(fault_mutex);
  auto found = call_counts.find(function);
  return found == call_counts.end() ? 0 : found->second;
}

// The counters read by gpuemu_counts_read are not touched here. The cuDNN search outcome and the
// reported memory size go back to their defaults.
void gpuemu_clear_faults(void) {
  std::lock_guard<std::mutex> lock(fault_mutex);
  allocations_until_failure = 0;
  launch_failure = 0;
  call_failures.clear();
  call_counts.clear();
  launch_log.clear();
  launch_log_on = false;
  gpuemu_cudnn_search_outcome(0);
  gpuemu_set_total_memory(gpuemu::kDefaultTotalMemory);
}
}
