// The per-thread queue of the running backward pass.
#include "autograd/pass_callbacks.h"

#include <stdexcept>
#include <utility>

namespace {
thread_local std::vector<std::function<void()>>* current = nullptr;
}  // namespace

void queue_backward_callback(std::function<void()> callback) {
  if (current == nullptr) {
    throw std::runtime_error("queue_backward_callback: no backward pass is running");
  }
  current->push_back(std::move(callback));
}

BackwardCallbacks::BackwardCallbacks() : outer_(current) {
  current = &queued_;
}

BackwardCallbacks::~BackwardCallbacks() {
  current = outer_;
}

void BackwardCallbacks::run() {
  // A callback may queue more; they run too, after it.
  for (size_t i = 0; i < queued_.size(); ++i) {
    std::function<void()> callback = std::move(queued_[i]);
    callback();
  }
  queued_.clear();
}
