// The NCCL stand-in: a communicator is an MPI communicator split from MPI_COMM_WORLD by the
// unique id, and each collective the matching blocking MPI call on the (host-resident) emulated
// device memory, so it has finished when the call returns, as on a synchronised stream.
#include <mpi.h>
#include <nccl.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "cuda_runtime.h"
#include "internal.h"

// Owns the split MPI communicator, which ncclCommDestroy frees. rank is the caller's rank, already
// checked to equal its position in comm, and size is the number of processes in comm.
struct ncclComm {
  MPI_Comm comm;
  int rank;
  int size;
};

namespace {

// Gates every collective, so mpi_type and type_size only ever see these eight types.
bool valid_type(ncclDataType_t type) {
  switch (type) {
    case ncclInt8:
    case ncclUint8:
    case ncclInt32:
    case ncclUint32:
    case ncclInt64:
    case ncclUint64:
    case ncclFloat32:
    case ncclFloat64:
      return true;
    default:  // the 16-bit floats have no MPI type
      return false;
  }
}

MPI_Datatype mpi_type(ncclDataType_t type) {
  switch (type) {
    case ncclInt8:
      return MPI_INT8_T;
    case ncclUint8:
      return MPI_UINT8_T;
    case ncclInt32:
      return MPI_INT32_T;
    case ncclUint32:
      return MPI_UINT32_T;
    case ncclInt64:
      return MPI_INT64_T;
    case ncclUint64:
      return MPI_UINT64_T;
    case ncclFloat32:
      return MPI_FLOAT;
    default:
      // Reached only by ncclFloat64 once valid_type has passed.
      return MPI_DOUBLE;
  }
}

size_t type_size(ncclDataType_t type) {
  switch (type) {
    case ncclInt8:
    case ncclUint8:
      return 1;
    case ncclInt32:
    case ncclUint32:
    case ncclFloat32:
      return 4;
    default:
      return 8;
  }
}

// ncclAvg has no MPI operation; the callers here never ask for it.
bool mpi_op(ncclRedOp_t op, MPI_Op* out) {
  switch (op) {
    case ncclSum:
      *out = MPI_SUM;
      return true;
    case ncclProd:
      *out = MPI_PROD;
      return true;
    case ncclMax:
      *out = MPI_MAX;
      return true;
    case ncclMin:
      *out = MPI_MIN;
      return true;
    default:
      return false;
  }
}

bool mpi_running() {
  int initialized = 0, finalized = 0;
  MPI_Initialized(&initialized);
  MPI_Finalized(&finalized);
  // Both checks are needed, because MPI calls are not allowed before MPI_Init or after
  // MPI_Finalize.
  return initialized && !finalized;
}

ncclResult_t from_mpi(int code) {
  // Every MPI error code collapses to ncclRemoteError.
  return code == MPI_SUCCESS ? ncclSuccess : ncclRemoteError;
}

// The common steps of a collective: the injected failure, the arguments, then `run`.
ncclResult_t collective(const char* name, ncclComm_t comm, ncclDataType_t type, const void* send,
                        size_t send_count, const void* recv, size_t recv_count,
                        const std::function<int()>& run) {
  // An injected failure is consumed before any check, so it is returned even when the arguments
  // are invalid.
  if (int status = gpuemu::take_call_failure(name)) return static_cast<ncclResult_t>(status);
  // The null check must come before run, whose lambdas read comm->comm.
  if (comm == nullptr || !valid_type(type)) return ncclInvalidArgument;
  if (!mpi_running()) return ncclInvalidUsage;
  const size_t element = type_size(type);
  // A count of zero skips the range check, so a rank with nothing to send may pass any pointer.
  if (send_count > 0) gpuemu::require_device_range(send, send_count * element, name);
  if (recv_count > 0) gpuemu::require_device_range(recv, recv_count * element, name);
  return from_mpi(run());
}

}  // namespace

extern "C" {

const char* ncclGetErrorString(ncclResult_t result) {
  switch (result) {
    case ncclSuccess:
      return "no error";
    case ncclUnhandledCudaError:
      return "unhandled cuda error";
    case ncclSystemError:
      return "unhandled system error";
    case ncclInternalError:
      return "internal error";
    case ncclInvalidArgument:
      return "invalid argument";
    case ncclInvalidUsage:
      return "invalid usage";
    case ncclRemoteError:
      return "remote process exited or there was a network error";
    case ncclInProgress:
      return "NCCL operation in progress";
  }
  return "unknown result code";
}

ncclResult_t ncclGetUniqueId(ncclUniqueId* unique_id) {
  if (int status = gpuemu::take_call_failure("ncclGetUniqueId")) {
    return static_cast<ncclResult_t>(status);
  }
  if (unique_id == nullptr) return ncclInvalidArgument;
  std::random_device source;
  // Every byte of the id is drawn from std::random_device.
  for (char& byte : unique_id->internal) byte = static_cast<char>(source());
  return ncclSuccess;
}

ncclResult_t ncclCommInitRank(ncclComm_t* comm, int nranks, ncclUniqueId comm_id, int rank) {
  if (int status = gpuemu::take_call_failure("ncclCommInitRank")) {
    return static_cast<ncclResult_t>(status);
  }
  if (comm == nullptr || nranks < 1 || rank < 0 || rank >= nranks) return ncclInvalidArgument;
  if (!mpi_running()) return ncclInvalidUsage;
  // Processes that were given the same id form one communicator, ordered by their rank.
  const size_t hash = std::hash<std::string>{}(std::string(comm_id.internal, NCCL_UNIQUE_ID_BYTES));
  // Masked to 30 bits so the color is never negative, which MPI_Comm_split requires of any color
  // other than MPI_UNDEFINED.
  const int color = static_cast<int>(hash & 0x3fffffff);
  MPI_Comm split;
  // This is a collective over MPI_COMM_WORLD, so every process in it must make this call or the
  // call blocks. The rank is the key, so positions in the new communicator follow the given ranks.
  if (MPI_Comm_split(MPI_COMM_WORLD, color, rank, &split) != MPI_SUCCESS) return ncclRemoteError;
  int size = 0, position = 0;
  MPI_Comm_size(split, &size);
  MPI_Comm_rank(split, &position);
  // Catches mismatched groups. Example: two processes with one id and nranks 2 that both pass rank
  // 0 get positions 0 and 1, so one of them returns ncclInvalidUsage.
  if (size != nranks || position != rank) {
    MPI_Comm_free(&split);
    return ncclInvalidUsage;
  }
  *comm = new ncclComm{split, rank, size};
  return ncclSuccess;
}

ncclResult_t ncclCommDestroy(ncclComm_t comm) {
  if (comm == nullptr) return ncclInvalidArgument;
  // After MPI_Finalize the communicator is no longer freed; only the struct is deleted.
  if (mpi_running()) MPI_Comm_free(&comm->comm);
  delete comm;
  return ncclSuccess;
}

ncclResult_t ncclAllReduce(const void* sendbuff, void* recvbuff, size_t count,
                           ncclDataType_t datatype, ncclRedOp_t op, ncclComm_t comm, cudaStream_t) {
  MPI_Op mop;
  // The op is checked before collective, so an unsupported op such as ncclAvg returns without
  // consuming an injected failure.
  if (!mpi_op(op, &mop)) return ncclInvalidArgument;
  return collective("ncclAllReduce", comm, datatype, sendbuff, count, recvbuff, count, [&] {
    // MPI does not allow the send and receive buffers to alias, so an in-place call is passed as
    // MPI_IN_PLACE.
    const void* send = sendbuff == recvbuff ? MPI_IN_PLACE : sendbuff;
    return MPI_Allreduce(send, recvbuff, static_cast<int>(count), mpi_type(datatype), mop,
                         comm->comm);
  });
}

ncclResult_t ncclBroadcast(const void* sendbuff, void* recvbuff, size_t count,
                           ncclDataType_t datatype, int root, ncclComm_t comm, cudaStream_t) {
  // Checked only when there is a communicator; a null one is left to collective's argument check.
  if (comm != nullptr && (root < 0 || root >= comm->size)) return ncclInvalidArgument;
  // Only the root's send buffer is read, so the other ranks' sendbuff goes unchecked.
  const bool sends = comm != nullptr && comm->rank == root;
  return collective("ncclBroadcast", comm, datatype, sends ? sendbuff : nullptr, sends ? count : 0,
                    recvbuff, count, [&] {
                      if (sends && sendbuff != recvbuff && count > 0) {
                        // MPI_Bcast broadcasts the root's receive buffer, so the root first copies
                        // its send data there.
                        std::memmove(recvbuff, sendbuff, count * type_size(datatype));
                      }
                      return MPI_Bcast(recvbuff, static_cast<int>(count), mpi_type(datatype), root,
                                       comm->comm);
                    });
}

ncclResult_t ncclAllGather(const void* sendbuff, void* recvbuff, size_t sendcount,
                           ncclDataType_t datatype, ncclComm_t comm, cudaStream_t) {
  const size_t ranks = comm == nullptr ? 0 : static_cast<size_t>(comm->size);
  return collective("ncclAllGather", comm, datatype, sendbuff, sendcount, recvbuff,
                    sendcount * ranks, [&] {
                      const MPI_Datatype type = mpi_type(datatype);
                      const int n = static_cast<int>(sendcount);
                      return MPI_Allgather(sendbuff, n, type, recvbuff, n, type, comm->comm);
                    });
}

ncclResult_t ncclReduceScatter(const void* sendbuff, void* recvbuff, size_t recvcount,
                               ncclDataType_t datatype, ncclRedOp_t op, ncclComm_t comm,
                               cudaStream_t) {
  MPI_Op mop;
  if (!mpi_op(op, &mop)) return ncclInvalidArgument;
  const size_t ranks = comm == nullptr ? 0 : static_cast<size_t>(comm->size);
  // The mirror of all-gather: the send buffer holds recvcount elements per rank, and each rank
  // receives the reduced block at its own position.
  return collective(
      "ncclReduceScatter", comm, datatype, sendbuff, recvcount * ranks, recvbuff, recvcount, [&] {
        return MPI_Reduce_scatter_block(sendbuff, recvbuff, static_cast<int>(recvcount),
                                        mpi_type(datatype), mop, comm->comm);
      });
}

}  // extern "C"
