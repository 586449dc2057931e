// Work queued during a backward pass, run once the pass has finished: data-parallel training
// waits there for the gradient reductions its post-accumulate hooks started.
#pragma once

#include <functional>
#include <vector>

// Queues `callback` to run at the end of the backward pass this thread is in (from a hook);
// throws outside a pass.
void queue_backward_callback(std::function<void()> callback);

// The queue of one backward pass, for its lifetime: run() calls what was queued, in order. A
// pass that throws drops its queue. Nested passes (a hook that runs backward) keep their own.
class BackwardCallbacks {
 public:
  BackwardCallbacks();
  ~BackwardCallbacks();
  BackwardCallbacks(const BackwardCallbacks&) = delete;
  BackwardCallbacks& operator=(const BackwardCallbacks&) = delete;
  void run();

 private:
  std::vector<std::function<void()>> queued_;
  std::vector<std::function<void()>>* outer_;
};
