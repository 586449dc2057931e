// What sorvek.distributed and DistributedDataParallel need from the native side: a write into a
// tensor's memory made by another library (MPI) as an in-place operation, the hooks that tell
// data-parallel training a parameter's gradient is complete and the backward pass has ended, and
// the NCCL communicator (in builds with NCCL).
#include "autograd/graph.h"
#include "autograd/inplace.h"
#include "autograd/pass_callbacks.h"
#include "bindings/bindings.h"
#ifdef SORVEK_HAS_NCCL
#include "cuda/nccl.h"
#endif

namespace {

// What register_post_accumulate_grad_hook returns, as PyTorch's RemovableHandle.
struct HookHandle {
  int64_t id;
  bool removed = false;
  void remove() {
    if (removed) return;
    removed = true;
    remove_post_accumulate_grad_hook(id);
  }
};

HookHandle add_hook(const TensorPtr& leaf, const py::function& hook) {
  // The pass holds the interpreter lock where it accumulates, so the hook runs under it.
  return {add_post_accumulate_grad_hook(leaf, [hook](const TensorPtr& t) { hook(t); })};
}

// `write` changes t's elements through memory shared with another library: checked and counted
// as every in-place write is.
void write_in_place_binding(const TensorPtr& t, const py::function& write) {
  write_in_place(*t, [&] { write(); });
}

}  // namespace

void register_distributed(py::module_& m, TensorClass& cls) {
  py::class_<HookHandle>(m, "_RemovableHandle")
      .def("remove", &HookHandle::remove, "Unregister the hook (again: nothing).");
  cls.def("register_post_accumulate_grad_hook", &add_hook, py::arg("hook"),
          "Call hook(tensor) each time a backward pass has accumulated this leaf's gradient.");
  m.def(
      "_queue_backward_callback",
      [](const py::function& callback) { queue_backward_callback([callback] { callback(); }); },
      py::arg("callback"), "Call callback() once the running backward pass has finished.");
#ifdef SORVEK_HAS_NCCL
  m.def("_nccl_unique_id", [] { return py::bytes(NcclCommunicator::unique_id()); });
  py::class_<NcclCommunicator>(m, "_NcclCommunicator")
      .def(py::init([](const py::bytes& id, int world_size, int rank) {
             return new NcclCommunicator(std::string(id), world_size, rank);
           }),
           py::arg("unique_id"), py::arg("world_size"), py::arg("rank"))
      .def("all_reduce", &NcclCommunicator::all_reduce, py::arg("tensor"), py::arg("op"))
      .def("broadcast", &NcclCommunicator::broadcast, py::arg("tensor"), py::arg("root"))
      .def("all_gather", &NcclCommunicator::all_gather, py::arg("output"), py::arg("input"))
      .def("reduce_scatter", &NcclCommunicator::reduce_scatter, py::arg("output"), py::arg("input"),
           py::arg("op"));
#endif
  m.def("_write_in_place", &write_in_place_binding, py::arg("tensor"), py::arg("write"),
        "Call write(), which changes tensor's elements, as an in-place write of tensor.");
}
