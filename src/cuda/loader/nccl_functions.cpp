// The NCCL functions of the "nccl" backend of sorvek.distributed, resolved from libnccl on first
// use, so that importing the module does not load NCCL.
#include <nccl.h>

#include "cuda/loader/library.h"

namespace {

// The soname takes its major version from the nccl.h these signatures are compiled against: with
// NCCL_MAJOR 2 it reads "libnccl.so.2".
constexpr const char* kNccl = "libnccl.so." SORVEK_STRINGIFY(NCCL_MAJOR);

}  // namespace

extern "C" {

// Every forwarder keeps the resolved pointer in a function-local static, so the lookup runs once,
// on the first call. If the lookup throws, the static stays uninitialised and the next call tries
// again. decltype of the function's own address gives the header's exact pointer type, so the
// forwarded signature cannot drift from the declaration.
ncclResult_t ncclGetUniqueId(ncclUniqueId* unique_id) {
  static const auto fn = library_function<decltype(&ncclGetUniqueId)>(kNccl, "ncclGetUniqueId");
  return fn(unique_id);
}

ncclResult_t ncclCommInitRank(ncclComm_t* comm, int nranks, ncclUniqueId comm_id, int rank) {
  static const auto fn = library_function<decltype(&ncclCommInitRank)>(kNccl, "ncclCommInitRank");
  return fn(comm, nranks, comm_id, rank);
}

ncclResult_t ncclCommDestroy(ncclComm_t comm) {
  static const auto fn = library_function<decltype(&ncclCommDestroy)>(kNccl, "ncclCommDestroy");
  return fn(comm);
}

// In nccl.cpp this is called only by check(), after another NCCL call has returned a failure, so
// libnccl is already open by then.
const char* ncclGetErrorString(ncclResult_t result) {
  static const auto fn =
      library_function<decltype(&ncclGetErrorString)>(kNccl, "ncclGetErrorString");
  return fn(result);
}

// The stream is passed through unchanged; nccl.cpp always passes nullptr, the default stream.
ncclResult_t ncclAllReduce(const void* sendbuff, void* recvbuff, size_t count,
                           ncclDataType_t datatype, ncclRedOp_t op, ncclComm_t comm,
                           cudaStream_t stream) {
  static const auto fn = library_function<decltype(&ncclAllReduce)>(kNccl, "ncclAllReduce");
  return fn(sendbuff, recvbuff, count, datatype, op, comm, stream);
}

ncclResult_t ncclBroadcast(const void* sendbuff, void* recvbuff, size_t count,
                           ncclDataType_t datatype, int root, ncclComm_t comm,
                           cudaStream_t stream) {
  static const auto fn = library_function<decltype(&ncclBroadcast)>(kNccl, "ncclBroadcast");
  return fn(sendbuff, recvbuff, count, datatype, root, comm, stream);
}

ncclResult_t ncclAllGather(const void* sendbuff, void* recvbuff, size_t sendcount,
                           ncclDataType_t datatype, ncclComm_t comm, cudaStream_t stream) {
  static const auto fn = library_function<decltype(&ncclAllGather)>(kNccl, "ncclAllGather");
  return fn(sendbuff, recvbuff, sendcount, datatype, comm, stream);
}

ncclResult_t ncclReduceScatter(const void* sendbuff, void* recvbuff, size_t recvcount,
                               ncclDataType_t datatype, ncclRedOp_t op, ncclComm_t comm,
                               cudaStream_t stream) {
  static const auto fn = library_function<decltype(&ncclReduceScatter)>(kNccl, "ncclReduceScatter");
  return fn(sendbuff, recvbuff, recvcount, datatype, op, comm, stream);
}

}  // extern "C"
