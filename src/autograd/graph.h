// The autograd graph: the Node a recording operation attaches to its result, the recording step,
// and the backward pass that walks the graph from a tensor back to its leaves.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "tensor/tensor.h"

using TensorList = std::vector<TensorPtr>;
// Turns the gradient of a node's output into one gradient per node input, in input order.
using BackwardFn = std::function<TensorList(const TensorPtr& grad)>;

struct Node {
  BackwardFn backward_fn;
  TensorList inputs;      // the operands, kept alive by the node; one tensor may appear twice
  const char* name;       // the recording operation, for inspection only
  bool released = false;  // set by a backward pass that did not retain the graph
};

// The recording step: `result` requires grad and owns a new node over `inputs`.
void record(const TensorPtr& result, const char* name, TensorList inputs, BackwardFn backward_fn);

// Stores `grad` (or none) as t's gradient. Throws std::invalid_argument when grad is t itself,
// shares t's memory, or refers back to t through its base, gradient or recorded graph: t would
// then own, through its gradient, a reference to itself, a cycle that is never freed. Throws
// std::runtime_error when grad's shape, dtype or device differs from t's: optimizers and the
// backward pass read it as t's elements.
void assign_grad(Tensor& t, TensorPtr grad);

// The `requires_grad` setter: only a leaf's flag can change (a computed tensor's follows from its
// graph), and only a float tensor can require grad.
void set_requires_grad(Tensor& t, bool flag);

// Runs the backward pass from `self`. Without grad_output, `self` must hold one element and is
// seeded with 1.0; a given grad_output must match `self`'s shape and device and be float32.
void backward(const TensorPtr& self, TensorPtr grad_output, bool retain_graph);
