// NCCL communicators and their collectives on dense GPU tensors, queued on the default stream.
// NCCL's own types stay inside nccl.cpp, so only this file's users see the interface.
#pragma once

#include <string>

#include "tensor/tensor.h"

class NcclCommunicator {
 public:
  // The id rank 0 makes and every rank passes to the constructor (as bytes).
  static std::string unique_id();
  NcclCommunicator(const std::string& unique_id, int world_size, int rank);
  ~NcclCommunicator();
  NcclCommunicator(const NcclCommunicator&) = delete;
  NcclCommunicator& operator=(const NcclCommunicator&) = delete;

  // op: "sum", "max" or "min". In place on t.
  void all_reduce(const Tensor& t, const std::string& op);
  void broadcast(const Tensor& t, int root);
  // out holds world_size copies of in's elements, in rank order.
  void all_gather(const Tensor& out, const Tensor& in);
  // out becomes the reduction over ranks of in's rank-th block of out.size elements.
  void reduce_scatter(const Tensor& out, const Tensor& in, const std::string& op);

 private:
  void* comm_;  // ncclComm_t
  int world_size_;
};
