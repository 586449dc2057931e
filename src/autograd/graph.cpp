// The backward pass: a depth-first order of the reachable tensors (with an explicit stack, so a
// graph of any depth fits), then one walk from the top that calls each node's backward function
// once, sums the gradients meeting at a tensor through "add", and accumulates leaf gradients.
#include "autograd/graph.h"

#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "autograd/frontends.h"
#include "autograd/grad_mode.h"
#include "device/memory.h"
#include "tensor/copy.h"
#include "tensor/interpreter_lock.h"

namespace {

// Every tensor reachable from `top`, each after all tensors it was computed from (inputs visited
// in list order), `top` last.
std::vector<Tensor*> topological_order(Tensor* top) {
  std::vector<Tensor*> order;
  std::unordered_set<Tensor*> visited{top};
  std::vector<std::pair<Tensor*, size_t>> stack{{top, 0}};  // tensor, next input to visit
  while (!stack.empty()) {
    auto& [t, next] = stack.back();
    if (t->grad_fn && next < t->grad_fn->inputs.size()) {
      Tensor* input = t->grad_fn->inputs[next++].get();
      if (visited.insert(input).second) stack.push_back({input, 0});
    } else {
      order.push_back(t);
      stack.pop_back();
    }
  }
  return order;
}

// A float32 tensor of `like`'s shape and device holding 1.0.
TensorPtr ones_seed(const Tensor& like) {
  TensorPtr seed = new_tensor(like.shape, like.device);
  const float one = 1.0f;
  if (seed->is_cuda()) {
    copy_to_device(seed->data, &one, sizeof one);
  } else {
    *data_f32(*seed) = one;
  }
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
  return contiguous(grad);
}

// Whether `grad` shares t's memory or reaches t through the references a tensor owns (its base,
// its gradient, its node's inputs): storing it as t's gradient would close a cycle.
bool closes_cycle(const Tensor& t, const TensorPtr& grad) {
  std::vector<const Tensor*> pending{grad.get()};
  std::unordered_set<const Tensor*> seen{grad.get()};
  auto visit = [&](const TensorPtr& next) {
    if (next && seen.insert(next.get()).second) pending.push_back(next.get());
  };
  while (!pending.empty()) {
    const Tensor* u = pending.back();
    pending.pop_back();
    if (u == &t || shares_storage(*u, t)) return true;
    visit(u->base);
    visit(u->grad);
    if (u->grad_fn) {
      for (const TensorPtr& input : u->grad_fn->inputs) visit(input);
    }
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

void accumulate_grad(Tensor& leaf, TensorPtr g) {
  const GradSlotLock lock;
  leaf.grad =
      leaf.grad ? elementwise(ElementwiseOp::ADD, leaf.grad, g) : own_gradient(std::move(g));
}

constexpr const char* kSpentGraph =
    "Trying to backward through the graph a second time (or a part of it), but the intermediate "
    "results needed have already been freed. Pass retain_graph=True to backward() the first "
    "time if you need to backward through this part of the graph more than once.";

}  // namespace

void record(const TensorPtr& result, const char* name, TensorList inputs, BackwardFn backward_fn) {
  result->requires_grad = true;
  result->grad_fn =
      std::make_shared<Node>(Node{std::move(backward_fn), std::move(inputs), name, false});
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
  if (flag && is_integer(t.dtype)) {
    throw std::runtime_error(
        std::string("only Tensors of floating point dtype can require gradients, got ") +
        dtype_name(t.dtype));
  }
  t.requires_grad = flag;
}

void backward(const TensorPtr& self, TensorPtr grad_output, bool retain_graph) {
  if (!self->requires_grad) {
    // Nothing recorded this tensor's computation (grad mode was off, or no operand required
    // grad): a pass that did nothing would read as success.
    throw std::runtime_error(
        "element 0 of tensors does not require grad and does not have a grad_fn");
  }
  const BackwardPassScope pass;
  if (!grad_output) {
    if (self->size != 1) {
      throw std::runtime_error("backward() requires an explicit gradient for non-scalar tensors");
    }
    grad_output = ones_seed(*self);
  } else {
    grad_output = checked_grad_output(*self, grad_output);
  }
  const std::vector<Tensor*> order = topological_order(self.get());
  std::unordered_map<Tensor*, TensorPtr> grads{{self.get(), std::move(grad_output)}};
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    Tensor* t = *it;
    auto found = grads.find(t);
    if (found == grads.end()) continue;  // nothing flowed into t
    // t's gradient is complete (its consumers all came later in the order) and needed only here.
    const TensorPtr g = std::move(found->second);
    grads.erase(found);
    const std::shared_ptr<Node> node = t->grad_fn;
    if (!node) {
      if (t->requires_grad) accumulate_grad(*t, std::move(g));
      continue;
    }
    if (node->released) throw std::runtime_error(kSpentGraph);
    TensorList input_grads = node->backward_fn(g);
    for (size_t i = 0; i < node->inputs.size(); ++i) {
      Tensor* input = node->inputs[i].get();
      // A backward function may leave out a gradient nothing asked for when it recorded.
      if (!input->requires_grad || !input_grads[i]) continue;
      auto [entry, inserted] = grads.try_emplace(input, input_grads[i]);
      if (!inserted) entry->second = elementwise(ElementwiseOp::ADD, entry->second, input_grads[i]);
    }
  }
  if (!retain_graph) {
    for (Tensor* t : order) {
      if (t->grad_fn) t->grad_fn->released = true;
    }
  }
}
