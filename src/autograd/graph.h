// The autograd graph: the Node a recording operation attaches to its result, the recording step,
// and the backward pass that walks the graph from a tensor back to its leaves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tensor/tensor.h"

struct BlockGradient;

using TensorList = std::vector<TensorPtr>;
// Turns the gradient of a node's output into one gradient per edge of the node, in edge order.
using BackwardFn = std::function<TensorList(const TensorPtr& grad)>;

// Where one gradient of a node goes: the history its input had when the node was recorded, or,
// for a leaf that requires grad, the leaf itself. Neither for an input that needs no gradient.
// Kept by value, not looked up on the input at backward time: an in-place write may give the
// input a new history later, which the gradients of earlier uses must not enter.
struct Edge {
  std::shared_ptr<Node> node;
  TensorPtr leaf;
};

// A forward value a backward function reads, with the version it had when recorded. The tensor
// is alive whenever the node is reached: an operand is among the node's inputs, and the result
// owns the node or is an input of whatever reaches it.
struct SavedValue {
  const Tensor* tensor;
  uint64_t version;
  int32_t input;  // its operand position, or -1 for the result
};

struct Node {
  BackwardFn backward_fn;
  TensorList inputs;        // kept alive for the backward function; one tensor may appear twice
  std::vector<Edge> edges;  // one per gradient of backward_fn
  std::vector<SavedValue> saved;
  const char* name;  // the recording operation, for messages and inspection
  // Set when the gradient is one block of the input's (a narrow): see block_gradients.h.
  std::shared_ptr<const BlockGradient> block;
  bool released = false;  // set by a backward pass that did not retain the graph
  // The result whose gradient a backward pass also stores in its `grad` (retain_grad()). Weak:
  // the result owns this node.
  std::weak_ptr<Tensor> retains_grad;
  // Hands the inputs and the nodes of the edges to drop_later, so a long chain of nodes is freed
  // without recursion.
  ~Node();
};

// Which forward values an operation's backward function reads: those are checked against
// in-place writes before it runs. Operations whose gradient needs no values (additions, sums,
// views, copies) save nothing and so accept any later write to their operands.
struct Saves {
  bool operands = true;
  bool result = true;
};
inline constexpr Saves kSavesNothing{false, false};
inline constexpr Saves kSavesOperands{true, false};
inline constexpr Saves kSavesResult{false, true};

// Where the gradient of a use of t goes: its history, or t itself as a leaf that requires grad.
// A view whose history is out of date gets its current one first.
Edge edge_of(const TensorPtr& t);

// The recording step: `result` requires grad and owns a new node over `inputs` (one edge each),
// which keeps the versions of what `saves` names.
void record(const TensorPtr& result, const char* name, TensorList inputs, BackwardFn backward_fn,
            Saves saves = {});
// The recording step of in-place writes, whose gradients go to given histories (such as the one
// the written tensor had before) rather than to inputs' current ones. Nothing is saved; `inputs`
// are kept alive, as the nodes of their histories may read them by address.
void record_edges(Tensor& result, const char* name, std::vector<Edge> edges, BackwardFn backward_fn,
                  TensorList inputs = {});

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
// seeded with 1.0; a given grad_output must match `self`'s shape and device and be float32. With
// create_graph the pass records its gradients (higher-order gradients); a leaf's gradient then
// holds a graph that may refer back to the leaf, a cycle freed when the gradient is cleared.
void backward(const TensorPtr& self, TensorPtr grad_output, bool retain_graph,
              bool create_graph = false);

// The gradients of the outputs (weighted by grad_outputs; an empty entry seeds a one-element
// output with 1.0) with respect to each input, without touching any `grad`. An input the outputs
// do not depend on gets an empty entry when allow_unused, else the pass throws.
TensorList grad(const TensorList& outputs, const TensorList& inputs, const TensorList& grad_outputs,
                bool retain_graph, bool create_graph, bool allow_unused);

// Makes backward passes keep the gradient of a computed tensor in its `grad`, as they do for
// leaves; nothing to do for a leaf that requires grad.
void retain_grad(const TensorPtr& t);
bool retains_grad(const Tensor& t);

// Called by backward passes right after they accumulated a gradient into the leaf's `grad`, so
// that work on finished gradients (data-parallel reductions) overlaps the rest of the pass. Only
// a leaf that requires grad takes one; the returned id removes it. A hook that throws ends the
// pass with its exception.
using PostAccumulateHook = std::function<void(const TensorPtr& leaf)>;
int64_t add_post_accumulate_grad_hook(const TensorPtr& leaf, PostAccumulateHook hook);
void remove_post_accumulate_grad_hook(int64_t id);

// For a backward function reached by a pass that records (create_graph) whose gradient has no
// recording form.
[[noreturn]] void throw_no_double_backward(const char* op);
