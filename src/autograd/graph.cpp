// The recording step and the backward pass: a depth-first order of the reachable nodes and leaves
// (with an explicit stack, so a graph of any depth fits), then one walk from the top that checks
// each node's saved values and calls its backward function once, sums the gradients meeting at a
// node or leaf through "add", and accumulates leaf gradients.
#include "autograd/graph.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "autograd/block_gradients.h"
#include "autograd/frontends.h"
#include "autograd/grad_mode.h"
#include "autograd/inplace.h"
#include "autograd/pass_callbacks.h"
#include "cuda/scalar.h"
#include "device/memory.h"
#include "tensor/access.h"
#include "tensor/copy.h"
#include "tensor/interpreter_lock.h"

namespace {

// A place gradients flow to: a node, or a leaf that requires grad (node empty).
struct Target {
  std::shared_ptr<Node> node;  // shared: the pass may give the lock up while nodes are in use
  Tensor* leaf;                // kept alive by the edges that lead to it, or by the caller
  const void* key() const { return node ? static_cast<const void*>(node.get()) : leaf; }
};

Target target_of(const Edge& edge) {
  return {edge.node, edge.node ? nullptr : edge.leaf.get()};
}

// Every target reachable from `tops`, each after all targets its gradient flows to (edges visited
// in order), the tops after everything below them.
std::vector<Target> topological_order(const std::vector<Target>& tops) {
  std::vector<Target> order;
  std::unordered_set<const void*> visited;
  for (const Target& top : tops) {
    if (!visited.insert(top.key()).second) continue;
    std::vector<std::pair<Target, size_t>> stack{{top, 0}};  // target, next edge to visit
    while (!stack.empty()) {
      auto& [target, next] = stack.back();
      if (target.node && next < target.node->edges.size()) {
        const Edge& edge = target.node->edges[next++];
        if (!edge.node && !edge.leaf) continue;
        Target input = target_of(edge);
        if (visited.insert(input.key()).second) stack.push_back({std::move(input), 0});
      } else {
        order.push_back(std::move(target));
        stack.pop_back();
      }
    }
  }
  return order;
}

// A float32 tensor of `like`'s shape and device holding 1.0. On the GPU a fill and a kernel write
// it: a copy from pageable host memory would first wait for the work queued before it.
TensorPtr ones_seed(const Tensor& like) {
  TensorPtr seed = new_tensor(like.shape, like.device);
  if (seed->is_cuda()) {
    fill_zero(*seed);
    return cuda_scalar_op_f32(ElementwiseOp::ADD, ScalarSide::right, seed, 1.0f);
  }
  *data_f32(*seed) = 1.0f;
  return seed;
}

// A given gradient is read by the backward kernels as a dense float32 array of self's elements
// on self's device; anything else would be read wrongly or past its end.
TensorPtr checked_grad_output(const Tensor& self, const TensorPtr& grad) {
  if (grad->shape != self.shape) {
    throw std::invalid_argument("backward(): grad_output has shape " + shape_text(grad->shape) +
                                " but the tensor has shape " + shape_text(self.shape));
  }
  if (!is_float32(grad->dtype)) {
    throw std::invalid_argument(std::string("backward(): grad_output must be float32, got ") +
                                dtype_name(grad->dtype));
  }
  if (grad->is_cuda() != self.is_cuda()) {
    throw std::invalid_argument("backward(): grad_output is on device '" + grad->device +
                                "' but the tensor is on '" + self.device + "'");
  }
  return contiguous_op(grad);  // keeps grad's own graph for a pass that records
}

// Whether `grad` shares t's memory or reaches t through the references a tensor owns (its base,
// its gradient, its node, and a node's inputs and edges): storing it as t's gradient would close
// a cycle.
bool closes_cycle(const Tensor& t, const TensorPtr& grad) {
  std::vector<const Tensor*> pending{grad.get()};
  std::vector<const Node*> pending_nodes;
  std::unordered_set<const void*> seen{grad.get()};
  auto visit = [&](const TensorPtr& next) {
    if (next && seen.insert(next.get()).second) pending.push_back(next.get());
  };
  auto visit_node = [&](const std::shared_ptr<Node>& next) {
    if (next && seen.insert(next.get()).second) pending_nodes.push_back(next.get());
  };
  while (!pending.empty() || !pending_nodes.empty()) {
    if (!pending_nodes.empty()) {
      const Node* node = pending_nodes.back();
      pending_nodes.pop_back();
      for (const TensorPtr& input : node->inputs) visit(input);
      for (const Edge& edge : node->edges) {
        visit_node(edge.node);
        visit(edge.leaf);
      }
      continue;
    }
    const Tensor* u = pending.back();
    pending.pop_back();
    if (u == &t || shares_storage(*u, t)) return true;
    visit(u->base);
    visit(u->grad);
    visit_node(u->grad_fn);
  }
  return false;
}

// A new float32 tensor holding g's elements, with no graph and no memory in common with g.
TensorPtr detached_copy(const Tensor& g) {
  TensorPtr copy = new_tensor(g.shape, g.device, g.dtype);
  copy_(*copy, g);
  return copy;
}

// g itself when nothing else can see it (this is the only reference to an owning tensor over
// memory of our own), else its copy: a gradient that passed through an addition or a view, or a
// caller's grad_output, is also another leaf's gradient or the caller's tensor, and a later
// accumulation into one must not show in the other.
TensorPtr own_gradient(TensorPtr g) {
  if (g.use_count() == 1 && !g->base && !g->keep_alive) return g;
  return detached_copy(*g);
}

// Serialises every read-add-replace of a `grad` slot. The addition of a large gradient gives the
// interpreter lock up, so without it two threads' passes could both read the old gradient and
// one sum would be lost.
std::mutex grad_slots;

// Holds grad_slots. A thread that has to wait gives the interpreter lock up meanwhile: the holder
// may need that lock back to finish its addition.
class GradSlotLock {
 public:
  GradSlotLock() : lock_(grad_slots, std::try_to_lock) {
    if (!lock_.owns_lock()) {
      const WithoutInterpreterLock unlocked(kWorkWithoutLock);
      lock_.lock();
    }
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// In a pass that records, a gradient that carries a graph is stored through a recorded copy when
// others can see it, so that the stored gradient stays differentiable. Any other pass stores
// plain values, even of a grad_output that requires grad.
TensorPtr stored_gradient(TensorPtr g) {
  if (!g->requires_grad || !recording()) return own_gradient(std::move(g));
  if (g.use_count() == 1 && !g->base && !g->keep_alive) return g;
  TensorPtr copy = detached_copy(*g);
  record(
      copy, "clone", {g}, [](const TensorPtr& grad) { return TensorList{grad}; }, kSavesNothing);
  return copy;
}

void accumulate_grad(Tensor& t, TensorPtr g) {
  const GradSlotLock lock;
  t.grad = t.grad ? elementwise(ElementwiseOp::ADD, t.grad, g) : stored_gradient(std::move(g));
}

// The post-accumulate hooks by leaf. The weak reference tells a live leaf from a later tensor at
// the same address; entries of dead leaves go on the next registration. Never destroyed: a hook
// may hold interpreter objects, which cannot be released after the interpreter has gone.
struct HookEntry {
  int64_t id;
  std::weak_ptr<Tensor> leaf;
  PostAccumulateHook hook;
};
std::unordered_map<const Tensor*, std::vector<HookEntry>>& hook_table() {
  static auto* table = new std::unordered_map<const Tensor*, std::vector<HookEntry>>();
  return *table;
}

void run_post_accumulate_hooks(const Tensor& leaf) {
  auto& table = hook_table();
  if (table.empty()) return;
  auto found = table.find(&leaf);
  if (found == table.end()) return;
  // A copy: a hook may add or remove hooks.
  const std::vector<HookEntry> entries = found->second;
  for (const HookEntry& entry : entries) {
    const TensorPtr alive = entry.leaf.lock();
    if (alive.get() == &leaf) entry.hook(alive);
  }
}

// A backward function would compute from values an in-place write has changed since they were
// recorded: a wrong gradient, so the pass stops.
void check_saved_values(const Node& node) {
  for (const SavedValue& saved : node.saved) {
    const uint64_t now = version(*saved.tensor);
    if (now == saved.version) continue;
    const std::string role = saved.input < 0 ? "output 0" : "input " + std::to_string(saved.input);
    throw std::runtime_error(
        "one of the variables needed for gradient computation has been modified by an inplace "
        "operation: [" +
        std::string(dtype_name(saved.tensor->dtype)) + " tensor of shape " +
        shape_text(saved.tensor->shape) + "], which is " + role + " of " + node.name +
        ", is at version " + std::to_string(now) + "; expected version " +
        std::to_string(saved.version) + " instead.");
  }
}

// Backward passes running now, on every thread.
std::atomic<int> passes_running{0};

struct RunningPass {
  RunningPass() { ++passes_running; }
  ~RunningPass() { --passes_running; }
  RunningPass(const RunningPass&) = delete;
  RunningPass& operator=(const RunningPass&) = delete;
};

// In a pass that records, a backward function given a gradient with a graph must return gradients
// with one: a kernel that computed from the values alone would give the next differentiation a
// silent zero where the gradient depends on its input.
void require_recorded(const Node& node, const TensorList& input_grads) {
  for (size_t i = 0; i < node.edges.size() && i < input_grads.size(); ++i) {
    const Edge& edge = node.edges[i];
    if ((edge.node || edge.leaf) && input_grads[i] && !input_grads[i]->requires_grad) {
      throw_no_double_backward(node.name);
    }
  }
}

constexpr const char* kSpentGraph =
    "Trying to backward through the graph a second time (or a part of it), but the intermediate "
    "results needed have already been freed. Pass retain_graph=True to backward() the first "
    "time if you need to backward through this part of the graph more than once.";

}  // namespace

Node::~Node() {
  for (Edge& edge : edges) drop_later(std::move(edge.node));
  for (TensorPtr& input : inputs) drop_later(std::move(input));
}

Edge edge_of(const TensorPtr& t) {
  if (t->base && history_outdated(*t)) refresh_view_history(t);
  if (t->grad_fn) return {t->grad_fn, nullptr};
  if (t->requires_grad) return {nullptr, t};
  return {};
}

void record(const TensorPtr& result, const char* name, TensorList inputs, BackwardFn backward_fn,
            Saves saves) {
  auto node = std::make_shared<Node>();
  node->edges.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    node->edges.push_back(edge_of(inputs[i]));
    if (saves.operands) {
      node->saved.push_back({inputs[i].get(), version(*inputs[i]), static_cast<int32_t>(i)});
    }
  }
  if (saves.result) node->saved.push_back({result.get(), version(*result), -1});
  node->backward_fn = std::move(backward_fn);
  node->inputs = std::move(inputs);
  node->name = name;
  result->requires_grad = true;
  result->grad_fn = std::move(node);
}

void record_edges(Tensor& result, const char* name, std::vector<Edge> edges, BackwardFn backward_fn,
                  TensorList inputs) {
  auto node = std::make_shared<Node>();
  node->edges = std::move(edges);
  node->inputs = std::move(inputs);
  node->backward_fn = std::move(backward_fn);
  node->name = name;
  // A tensor that retains its gradient keeps doing so for its value after the write.
  if (result.grad_fn && result.grad_fn->retains_grad.lock().get() == &result) {
    node->retains_grad = std::move(result.grad_fn->retains_grad);
  }
  result.requires_grad = true;
  result.grad_fn = std::move(node);
}

void assign_grad(Tensor& t, TensorPtr grad) {
  if (grad && closes_cycle(t, grad)) {
    throw std::invalid_argument(
        "grad: a tensor's gradient cannot be the tensor itself, share its memory or refer back to "
        "it (the cycle would never be freed); assign a copy");
  }
  if (grad && grad->shape != t.shape) {
    throw std::runtime_error("assigned grad has data of a different size: grad of shape " +
                             shape_text(grad->shape) + " for a tensor of shape " +
                             shape_text(t.shape));
  }
  if (grad && grad->dtype != t.dtype) {
    throw std::runtime_error(std::string("assigned grad has data of a different type: ") +
                             dtype_name(grad->dtype) + " grad for a " + dtype_name(t.dtype) +
                             " tensor");
  }
  if (grad && grad->is_cuda() != t.is_cuda()) {
    throw std::runtime_error("assigned grad has data located on a different device: grad on '" +
                             grad->device + "' for a tensor on '" + t.device + "'");
  }
  const GradSlotLock lock;
  t.grad = std::move(grad);
}

void set_requires_grad(Tensor& t, bool flag) {
  if (t.grad_fn) {
    throw std::runtime_error(
        flag ? "you can only change requires_grad flags of leaf variables."
             : "you can only change requires_grad flags of leaf variables. If you want to use a "
               "computed variable in a subgraph that doesn't require differentiation use "
               "var_no_grad = var.detach().");
  }
  if (flag && t.dtype != DType::float32 && t.dtype != DType::float64) {
    throw std::runtime_error(
        std::string("only Tensors of floating point dtype can require gradients, got ") +
        dtype_name(t.dtype));
  }
  t.requires_grad = flag;
}

namespace {

// One backward pass from `roots` (each with its seed). Without `captured`, leaves (and tensors
// that retain their gradient) accumulate what reaches them; with it, the pass only fills in the
// gradients reaching its keys and runs only the nodes that lead to one of them.
void run_pass(const std::vector<std::pair<Target, TensorPtr>>& roots, bool retain_graph,
              std::unordered_map<const void*, TensorPtr>* captured) {
  std::vector<Target> tops;
  for (const auto& root : roots) tops.push_back(root.first);
  const std::vector<Target> order = topological_order(tops);
  std::unordered_map<const void*, TensorPtr> grads;
  for (const auto& [target, seed] : roots) {
    auto [entry, inserted] = grads.try_emplace(target.key(), seed);
    if (!inserted) entry->second = elementwise(ElementwiseOp::ADD, entry->second, seed);
  }
  // The targets whose gradient leads to a captured one (order has each after its inputs).
  std::unordered_set<const void*> leads;
  auto wanted = [&](const void* key) { return captured->contains(key) || leads.contains(key); };
  if (captured) {
    for (const Target& target : order) {
      if (!target.node) continue;
      // A spent node's edges are gone: reaching it must refuse, not read as "unused".
      if (target.node->released) leads.insert(target.key());
      for (const Edge& edge : target.node->edges) {
        if ((edge.node || edge.leaf) && wanted(target_of(edge).key())) {
          leads.insert(target.key());
          break;
        }
      }
    }
  }
  // The blocks narrows sent to each target, placed when the target is reached.
  std::unordered_map<const void*, std::vector<PlacedBlock>> blocks;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const Target& target = *it;
    auto found = grads.find(target.key());
    auto placed = blocks.find(target.key());
    if (found == grads.end() && placed == blocks.end()) continue;  // nothing flowed in
    // The gradient is complete (everything flowing into it came earlier in this walk) and
    // needed only here.
    TensorPtr g;
    if (found != grads.end()) {
      g = std::move(found->second);
      grads.erase(found);
    }
    if (placed != blocks.end()) {
      TensorPtr whole = place_blocks(placed->second);
      blocks.erase(placed);
      g = g ? elementwise(ElementwiseOp::ADD, g, whole) : whole;
    }
    if (captured) {
      if (auto slot = captured->find(target.key()); slot != captured->end()) slot->second = g;
      if (!leads.contains(target.key())) continue;
    } else if (!target.node) {
      accumulate_grad(*target.leaf, std::move(g));
      run_post_accumulate_hooks(*target.leaf);
      continue;
    }
    Node& node = *target.node;
    if (node.released) throw std::runtime_error(kSpentGraph);
    check_saved_values(node);
    if (!captured) {
      if (TensorPtr retained = node.retains_grad.lock()) accumulate_grad(*retained, g);
    }
    const bool g_has_graph = g->requires_grad;
    if (node.block && !g_has_graph && !recording()) {
      const Edge& edge = node.edges[0];
      if (edge.node || edge.leaf) {
        const void* key = target_of(edge).key();
        if (!captured || wanted(key)) blocks[key].push_back({std::move(g), node.block});
      }
      continue;
    }
    TensorList input_grads = node.backward_fn(g);
    g.reset();
    if (g_has_graph && recording()) require_recorded(node, input_grads);
    for (size_t i = 0; i < node.edges.size(); ++i) {
      const Edge& edge = node.edges[i];
      // A backward function may leave out a gradient nothing asked for when it recorded.
      if ((!edge.node && !edge.leaf) || !input_grads[i]) continue;
      const void* key = target_of(edge).key();
      if (captured && !wanted(key)) continue;
      auto [entry, inserted] = grads.try_emplace(key, input_grads[i]);
      if (!inserted) entry->second = elementwise(ElementwiseOp::ADD, entry->second, input_grads[i]);
    }
  }
  if (!retain_graph) {
    // A spent node can only refuse to run again, so what it holds goes now. That also frees a
    // graph that refers back to its own start, as a copy_ of a value computed from the tensor
    // it writes makes (x.copy_(x + w): x owns the copy, whose history holds x). Only when no
    // other pass runs: one on another thread may be inside these nodes, the interpreter lock
    // given up, reading what they hold.
    const bool alone = passes_running.load() == 1;
    for (const Target& target : order) {
      // What autograd.grad had no need to run stays usable, as other graphs may share it.
      if (!target.node || (captured && !leads.contains(target.key()))) continue;
      Node& node = *target.node;
      node.released = true;
      if (!alone) continue;
      node.saved.clear();
      node.backward_fn = nullptr;
      for (Edge& edge : node.edges) drop_later(std::move(edge.node));
      for (TensorPtr& input : node.inputs) drop_later(std::move(input));
      node.edges.clear();
      node.inputs.clear();
    }
  }
}

// The seed of one output: 1.0 for a one-element output without grad_output, else the checked
// grad_output.
TensorPtr seed_of(const Tensor& output, const TensorPtr& grad_output, const char* implicit_error) {
  if (grad_output) return checked_grad_output(output, grad_output);
  if (output.size != 1) throw std::runtime_error(implicit_error);
  return ones_seed(output);
}

}  // namespace

void backward(const TensorPtr& self, TensorPtr grad_output, bool retain_graph, bool create_graph) {
  refresh_view_history(self);
  if (!self->requires_grad) {
    // Nothing recorded this tensor's computation (grad mode was off, or no operand required
    // grad): a pass that did nothing would read as success.
    throw std::runtime_error(
        "element 0 of tensors does not require grad and does not have a grad_fn");
  }
  const BackwardPassScope pass(create_graph);
  const RunningPass running;
  TensorPtr seed = seed_of(*self, grad_output,
                           "backward() requires an explicit gradient for non-scalar tensors");
  BackwardCallbacks callbacks;
  run_pass({{target_of(edge_of(self)), std::move(seed)}}, retain_graph, nullptr);
  callbacks.run();
}

TensorList grad(const TensorList& outputs, const TensorList& inputs, const TensorList& grad_outputs,
                bool retain_graph, bool create_graph, bool allow_unused) {
  if (outputs.empty()) throw std::invalid_argument("grad requires at least one output");
  if (grad_outputs.size() != outputs.size()) {
    throw std::invalid_argument("grad_outputs has " + std::to_string(grad_outputs.size()) +
                                " entries but there are " + std::to_string(outputs.size()) +
                                " outputs");
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    refresh_view_history(outputs[i]);
    if (!outputs[i]->requires_grad) {
      throw std::runtime_error("element " + std::to_string(i) +
                               " of tensors does not require grad and does not have a grad_fn");
    }
  }
  std::unordered_map<const void*, TensorPtr> captured;
  std::vector<const void*> keys;
  for (const TensorPtr& input : inputs) {
    refresh_view_history(input);
    if (!input->requires_grad) {
      throw std::runtime_error("One of the differentiated Tensors does not require grad");
    }
    keys.push_back(target_of(edge_of(input)).key());
    captured.emplace(keys.back(), nullptr);
  }
  const BackwardPassScope pass(create_graph);
  const RunningPass running;
  std::vector<std::pair<Target, TensorPtr>> roots;
  for (size_t i = 0; i < outputs.size(); ++i) {
    roots.emplace_back(target_of(edge_of(outputs[i])),
                       seed_of(*outputs[i], grad_outputs[i],
                               "grad can be implicitly created only for scalar outputs"));
  }
  run_pass(roots, retain_graph, &captured);
  TensorList result;
  for (const void* key : keys) {
    TensorPtr g = captured.at(key);
    if (!g && !allow_unused) {
      throw std::runtime_error(
          "One of the differentiated Tensors appears to not have been used in the graph. Set "
          "allow_unused=True if this is the desired behavior.");
    }
    result.push_back(std::move(g));
  }
  return result;
}

int64_t add_post_accumulate_grad_hook(const TensorPtr& leaf, PostAccumulateHook hook) {
  if (!leaf->requires_grad) {
    throw std::runtime_error("cannot register a hook on a tensor that doesn't require gradient");
  }
  if (leaf->grad_fn) {
    throw std::runtime_error("post accumulate grad hooks cannot be registered on non-leaf tensors");
  }
  static int64_t next_id = 0;
  auto& table = hook_table();
  std::erase_if(table, [](const auto& item) { return item.second.front().leaf.expired(); });
  table[leaf.get()].push_back({++next_id, leaf, std::move(hook)});
  return next_id;
}

void remove_post_accumulate_grad_hook(int64_t id) {
  auto& table = hook_table();
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (std::erase_if(it->second, [id](const HookEntry& e) { return e.id == id; }) == 0) continue;
    if (it->second.empty()) table.erase(it);
    return;
  }
}

void retain_grad(const TensorPtr& t) {
  if (!t->requires_grad) {
    throw std::runtime_error("can't retain_grad on Tensor that has requires_grad=False");
  }
  refresh_view_history(t);
  if (t->grad_fn) t->grad_fn->retains_grad = t;
}

bool retains_grad(const Tensor& t) {
  return t.grad_fn && t.grad_fn->retains_grad.lock().get() == &t;
}

void throw_no_double_backward(const char* op) {
  throw std::runtime_error(std::string("double backward is not supported for ") + op);
}
