// Host GEMMs inside pool pieces: OpenBLAS asks the calling thread's OpenMP thread count how many
// threads to use. Products are split by the host pool instead (whose threads never wait for one
// the scheduler has not run), so each GEMM call of a piece runs serially.
#pragma once

#include <omp.h>

#include <cstdint>

class SerialBlas {
 public:
  SerialBlas() : saved_(omp_get_max_threads()) { omp_set_num_threads(1); }
  ~SerialBlas() { omp_set_num_threads(saved_); }
  SerialBlas(const SerialBlas&) = delete;
  SerialBlas& operator=(const SerialBlas&) = delete;

 private:
  int saved_;
};

// Multiply-adds per unit of pool work: a piece is then at least about 0.5M multiply-adds, and
// products under about 1M stay on the calling thread, as OpenBLAS keeps small ones.
constexpr int64_t kMultiplyAddsPerWork = 32;
