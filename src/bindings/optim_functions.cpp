// Internal module functions of the optimizers: one fused in-place update of one parameter and its
// state per call, on the parameter's device. The operand checks live here, once for both devices.
#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

#include "bindings/bindings.h"
#include "cpu/optim.h"
#include "cuda/optim.h"
#include "tensor/checks.h"

namespace {

// The update reads every operand as a contiguous float32 array of the parameter's length on the
// parameter's device; any other operand would be read out of bounds, as the wrong type or from
// the wrong memory.
void require_update_operands(const char* operation, const Tensor& param,
                             std::initializer_list<std::pair<const char*, const Tensor*>> others) {
  const std::string name = std::string(operation) + "()";
  require_float32(param.dtype, operation);
  if (!param.is_contiguous()) {
    throw std::invalid_argument(name +
                                ": the parameter requires a contiguous tensor. Call "
                                ".contiguous() first.");
  }
  for (const auto& [role, t] : others) {
    if (t == nullptr) continue;
    require_same_dtype(param, *t, operation);
    if (t->device != param.device) {
      throw std::runtime_error(name + ": " + role + " is on device '" + t->device +
                               "' but the parameter is on device '" + param.device + "'");
    }
    if (t->shape != param.shape) {
      throw std::invalid_argument(name + ": " + role + " has shape " + shape_text(t->shape) +
                                  " but the parameter has shape " + shape_text(param.shape));
    }
    if (!t->is_contiguous()) {
      throw std::invalid_argument(name + ": " + role +
                                  " requires a contiguous tensor. Call .contiguous() first.");
    }
  }
}

void sgd_step(const TensorPtr& param, const TensorPtr& grad, const TensorPtr& momentum_buffer,
              float lr, float momentum, float dampening, float weight_decay, bool nesterov,
              bool first_step) {
  const SgdStep step{lr, momentum, dampening, weight_decay, nesterov, first_step};
  if (momentum != 0.0f && !momentum_buffer) {
    throw std::invalid_argument("_sgd_step(): momentum needs a momentum_buffer");
  }
  Tensor* buffer = momentum != 0.0f ? momentum_buffer.get() : nullptr;
  require_update_operands("_sgd_step", *param, {{"grad", grad.get()}, {"momentum_buffer", buffer}});
  if (param->is_cuda()) {
    cuda_sgd_step(*param, *grad, buffer, step);
  } else {
    sgd_step_cpu(*param, *grad, buffer, step);
  }
  // An optimizer writes its leaves outside the graph (no leaf check), but a graph that saved a
  // parameter's old values must still see the write.
  bump_version(*param);
  if (buffer != nullptr) bump_version(*buffer);
}

void adam_step(const TensorPtr& param, const TensorPtr& grad, const TensorPtr& exp_avg,
               const TensorPtr& exp_avg_sq, int64_t step_count, float lr, float beta1, float beta2,
               float eps, float weight_decay, bool decoupled) {
  if (step_count < 1) {
    throw std::invalid_argument("_adam_step(): step must be 1 or more, got " +
                                std::to_string(step_count));
  }
  require_update_operands(
      "_adam_step", *param,
      {{"grad", grad.get()}, {"exp_avg", exp_avg.get()}, {"exp_avg_sq", exp_avg_sq.get()}});
  // The bias corrections in double: beta^t underflows gracefully for any step count.
  const double t = static_cast<double>(step_count);
  const AdamStep step{lr,
                      beta1,
                      beta2,
                      eps,
                      weight_decay,
                      decoupled,
                      static_cast<float>(1.0 - std::pow(double{beta1}, t)),
                      static_cast<float>(std::sqrt(1.0 - std::pow(double{beta2}, t)))};
  if (param->is_cuda()) {
    cuda_adam_step(*param, *grad, *exp_avg, *exp_avg_sq, step);
  } else {
    adam_step_cpu(*param, *grad, *exp_avg, *exp_avg_sq, step);
  }
  for (const TensorPtr& written : {param, exp_avg, exp_avg_sq}) bump_version(*written);
}

}  // namespace

void register_optim_functions(py::module_& m) {
  m.def("_sgd_step", &sgd_step,
        "One SGD update of a float32 parameter in place, with weight decay and momentum; the "
        "momentum buffer (None without momentum) is updated in place too.",
        py::kw_only(), py::arg("param").none(false), py::arg("grad").none(false),
        py::arg("momentum_buffer").none(true), py::arg("lr"), py::arg("momentum"),
        py::arg("dampening"), py::arg("weight_decay"), py::arg("nesterov"), py::arg("first_step"));
  m.def("_adam_step", &adam_step,
        "One Adam update (AdamW with decoupled=True) of a float32 parameter and its moving "
        "averages in place; step counts the updates so far, this one included.",
        py::kw_only(), py::arg("param").none(false), py::arg("grad").none(false),
        py::arg("exp_avg").none(false), py::arg("exp_avg_sq").none(false), py::arg("step"),
        py::arg("lr"), py::arg("beta1"), py::arg("beta2"), py::arg("eps"), py::arg("weight_decay"),
        py::arg("decoupled"));
}
