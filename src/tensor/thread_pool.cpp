// The host worker pool: pieces claimed through one atomic word, workers woken through a futex.
#include "tensor/thread_pool.h"

#include <immintrin.h>
#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// How long an idle worker stays awake for the next loop. Python code between two operations of a
// loop takes microseconds, so a worker still spinning joins the next loop at once; after this
// long the caller pays a futex wake (tens of microseconds before the worker helps) instead.
constexpr auto kSpinTime = std::chrono::microseconds(200);

// The claim word: job number (32 bits), next unclaimed piece (16), piece count (16). Claiming is
// one compare-and-swap on it, and the job number in it keeps a late worker from claiming a
// piece of a newer job with a stale value.
constexpr uint64_t kPieceBits = 16;
constexpr uint64_t kPieceMask = (uint64_t{1} << kPieceBits) - 1;
constexpr int64_t kMaxPieces = int64_t{1} << kPieceBits;

thread_local bool in_piece = false;
std::atomic<bool> forked{false};

struct Pool {
  explicit Pool(int threads) {
    for (int i = 1; i < threads; ++i) workers.emplace_back([this] { work(); });
  }

  // Claims and runs pieces of the current job until none is left unclaimed.
  void help() {
    uint64_t word = claim.load(std::memory_order_acquire);
    for (;;) {
      const uint64_t next = (word >> kPieceBits) & kPieceMask, count = word & kPieceMask;
      if (next >= count) return;
      if (!claim.compare_exchange_weak(word, word + (uint64_t{1} << kPieceBits),
                                       std::memory_order_acq_rel, std::memory_order_acquire)) {
        continue;
      }
      // The claimed piece keeps the job alive (its caller waits for it), so its fields are
      // stable now.
      in_piece = true;
      try {
        fn(context, static_cast<int64_t>(next));
      } catch (...) {
        std::lock_guard<std::mutex> hold(error_lock);
        if (!error) error = std::current_exception();
      }
      in_piece = false;
      done.fetch_add(1, std::memory_order_acq_rel);
      word = claim.load(std::memory_order_acquire);
    }
  }

  void work() {
    // OpenBLAS asks the OpenMP runtime of the calling thread how many threads to use: a product
    // piece on a worker runs serially.
    omp_set_num_threads(1);
    uint32_t seen = wake.load(std::memory_order_acquire);
    for (;;) {
      help();
      const auto until = std::chrono::steady_clock::now() + kSpinTime;
      for (int spins = 0; wake.load(std::memory_order_acquire) == seen; ++spins) {
        if (spins % 64 != 63) {
          _mm_pause();
        } else if (std::chrono::steady_clock::now() < until) {
          sched_yield();  // another thread runnable on this core gets it
        } else {
          sleepers.fetch_add(1, std::memory_order_seq_cst);
          wake.wait(seen, std::memory_order_acquire);
          sleepers.fetch_sub(1, std::memory_order_relaxed);
        }
      }
      seen = wake.load(std::memory_order_acquire);
    }
  }

  void run(int64_t pieces, PieceFunction piece_fn, void* piece_context) {
    fn = piece_fn;
    context = piece_context;
    error = nullptr;
    done.store(0, std::memory_order_relaxed);
    const uint64_t job = (claim.load(std::memory_order_relaxed) >> (2 * kPieceBits)) + 1;
    claim.store((job << (2 * kPieceBits)) | static_cast<uint64_t>(pieces),
                std::memory_order_release);
    wake.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) > 0) wake.notify_all();
    help();
    // Only pieces that a running thread claimed remain.
    for (int spins = 0; done.load(std::memory_order_acquire) < pieces; ++spins) {
      if (spins % 64 != 63) {
        _mm_pause();
      } else {
        sched_yield();
      }
    }
    if (error) std::rethrow_exception(error);
  }

  std::mutex busy;  // one job at a time
  std::atomic<uint64_t> claim{0};
  std::atomic<uint32_t> wake{0};  // bumped for every job; idle workers sleep on it
  std::atomic<int> sleepers{0};
  std::atomic<int64_t> done{0};
  PieceFunction fn = nullptr;
  void* context = nullptr;
  std::mutex error_lock;
  std::exception_ptr error;
  std::vector<std::thread> workers;  // detached in effect: the pool lives until exit
};

int configured_threads() {
  static const int threads = std::max(1, omp_get_max_threads());
  return threads;
}

// Read when the library loads: a product narrows its own thread's OpenMP count to 1 around its
// GEMM calls, so a first read from inside one would size the pool for the whole process at one.
[[maybe_unused]] const int read_at_load = configured_threads();

Pool* pool() {
  // Never destroyed: workers sleeping in it at exit must not be joined or freed under them.
  static Pool* const instance = configured_threads() > 1 ? new Pool(configured_threads()) : nullptr;
  return instance;
}

}  // namespace

int host_threads() {
  if (in_piece || forked.load(std::memory_order_relaxed)) return 1;
  return configured_threads();
}

void run_pieces(int64_t pieces, PieceFunction fn, void* context) {
  Pool* p = pieces > 1 && pieces <= kMaxPieces && host_threads() > 1 ? pool() : nullptr;
  std::unique_lock<std::mutex> lock;
  if (p) lock = std::unique_lock<std::mutex>(p->busy, std::try_to_lock);
  if (!p || !lock.owns_lock()) {
    const bool nested = in_piece;
    in_piece = true;  // a loop inside stays on this thread too
    try {
      for (int64_t i = 0; i < pieces; ++i) fn(context, i);
    } catch (...) {
      in_piece = nested;
      throw;
    }
    in_piece = nested;
    return;
  }
  p->run(pieces, fn, context);
}

void host_pool_forked() {
  forked.store(true, std::memory_order_relaxed);
}
