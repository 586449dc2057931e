// The NCCL calls behind NcclCommunicator: argument checks, dtype and operation names to NCCL's,
// and every failed ncclResult_t as an exception that names the call.
#include "cuda/nccl.h"

#include <nccl.h>

#include <stdexcept>

namespace {

// The header keeps the communicator as void* so that nccl.h stays out of it; this turns it back
// into NCCL's handle.
ncclComm_t handle(void* comm) {
  return static_cast<ncclComm_t>(comm);
}

// A failure turns into a message naming the call, then NCCL's own text, e.g. "ncclAllReduce
// failed: " followed by that text.
void check(ncclResult_t result, const char* call) {
  if (result != ncclSuccess) {
    throw std::runtime_error(std::string(call) + " failed: " + ncclGetErrorString(result));
  }
}

ncclDataType_t nccl_type(DType dtype) {
  switch (dtype) {
    case DType::float32:
      return ncclFloat32;
    case DType::float64:
      return ncclFloat64;
    case DType::int32:
      return ncclInt32;
    case DType::int64:
      return ncclInt64;
    case DType::bool_:
      return ncclUint8;  // one byte of 0 or 1: max and min are "or" and "and"
  }
  // Reached only for a DType value outside the cases above.
  throw std::invalid_argument("nccl: unsupported dtype");
}

ncclRedOp_t nccl_op(const std::string& op, DType dtype) {
  // The bool test runs first, so "sum" on a bool tensor gets this message rather than being
  // accepted as ncclSum.
  if (dtype == DType::bool_ && op != "max" && op != "min") {
    throw std::invalid_argument("nccl: a bool tensor takes op 'max' or 'min' only, got '" + op +
                                "'");
  }
  if (op == "sum") return ncclSum;
  if (op == "max") return ncclMax;
  if (op == "min") return ncclMin;
  throw std::invalid_argument("nccl: op must be 'sum', 'max' or 'min', got '" + op + "'");
}

void require_dense_gpu(const Tensor& t, const char* what) {
  if (!t.is_cuda()) {
    throw std::invalid_argument(std::string(what) +
                                ": the nccl backend takes GPU tensors, got one "
                                "on " +
                                t.device);
  }
  if (!t.is_contiguous()) {
    throw std::invalid_argument(std::string(what) + ": the nccl backend takes contiguous tensors");
  }
}

}  // namespace

std::string NcclCommunicator::unique_id() {
  ncclUniqueId id;
  check(ncclGetUniqueId(&id), "ncclGetUniqueId");
  // The id is raw bytes that may contain zeros, so the string is built with an explicit length
  // rather than read as a C string.
  return std::string(id.internal, sizeof(id.internal));
}

NcclCommunicator::NcclCommunicator(const std::string& unique_id, int world_size, int rank)
    : comm_(nullptr), world_size_(world_size) {
  ncclUniqueId id;
  // Checking the size first means copy() always fills the whole id; a shorter string would
  // otherwise leave part of it unset.
  if (unique_id.size() != sizeof(id.internal)) {
    throw std::invalid_argument("nccl: a unique id has " + std::to_string(sizeof(id.internal)) +
                                " bytes, got " + std::to_string(unique_id.size()));
  }
  unique_id.copy(id.internal, sizeof(id.internal));
  ncclComm_t comm = nullptr;
  // comm_ is set only after the init succeeds. If the init throws, the constructor fails and the
  // destructor never runs on a null handle.
  check(ncclCommInitRank(&comm, world_size, id, rank), "ncclCommInitRank");
  comm_ = comm;
}

NcclCommunicator::~NcclCommunicator() {
  // The result is ignored, so the destructor cannot throw.
  ncclCommDestroy(handle(comm_));
}

void NcclCommunicator::all_reduce(const Tensor& t, const std::string& op) {
  require_dense_gpu(t, "all_reduce");
  const ncclRedOp_t reduction = nccl_op(op, t.dtype);
  // Passing the same pointer as send and receive buffer asks NCCL for the in-place form. The count
  // is t.size in elements, not bytes.
  check(ncclAllReduce(t.data, t.data, static_cast<size_t>(t.size), nccl_type(t.dtype), reduction,
                      handle(comm_), nullptr),
        "ncclAllReduce");
}

void NcclCommunicator::broadcast(const Tensor& t, int root) {
  require_dense_gpu(t, "broadcast");
  // On the root rank t is the source; on every other rank t is overwritten with the root's values.
  check(ncclBroadcast(t.data, t.data, static_cast<size_t>(t.size), nccl_type(t.dtype), root,
                      handle(comm_), nullptr),
        "ncclBroadcast");
}

void NcclCommunicator::all_gather(const Tensor& out, const Tensor& in) {
  require_dense_gpu(out, "all_gather");
  require_dense_gpu(in, "all_gather");
  // Both sizes are widened to int64_t so the product cannot overflow int. For example, in.size 4
  // with world_size 3 requires out.size 12.
  if (out.dtype != in.dtype || int64_t{out.size} != int64_t{in.size} * world_size_) {
    throw std::invalid_argument("all_gather: the output must hold world_size times the input");
  }
  check(ncclAllGather(in.data, out.data, static_cast<size_t>(in.size), nccl_type(in.dtype),
                      handle(comm_), nullptr),
        "ncclAllGather");
}

void NcclCommunicator::reduce_scatter(const Tensor& out, const Tensor& in, const std::string& op) {
  require_dense_gpu(out, "reduce_scatter");
  require_dense_gpu(in, "reduce_scatter");
  // This is the reverse of all_gather: out.size 4 with world_size 3 requires in.size 12, and
  // NCCL's receive count is out.size.
  if (out.dtype != in.dtype || int64_t{in.size} != int64_t{out.size} * world_size_) {
    throw std::invalid_argument("reduce_scatter: the input must hold world_size times the output");
  }
  const ncclRedOp_t reduction = nccl_op(op, out.dtype);
  check(ncclReduceScatter(in.data, out.data, static_cast<size_t>(out.size), nccl_type(out.dtype),
                          reduction, handle(comm_), nullptr),
        "ncclReduceScatter");
}
