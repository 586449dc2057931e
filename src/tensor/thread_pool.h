// The host worker pool behind every parallel host loop. A loop is cut into pieces; the calling
// thread and whichever workers are running at that moment claim pieces one at a time, so the
// caller never waits for a worker that the scheduler has not run yet (a busy machine, another
// library's spinning threads): at worst it does every piece itself, at one-thread speed. Workers
// spin briefly between loops, yielding their core to anything else runnable there, then sleep on
// a futex, so they do not hold a core another program's threads need.
#pragma once

#include <cstdint>

using PieceFunction = void (*)(void* context, int64_t piece);

// Threads a loop may use: the pool's workers and the caller (OMP_NUM_THREADS when set, else the
// cores this process may run on; 1 in a forked child and inside a piece).
int host_threads();

// fn(context, p) for every p in [0, pieces), each exactly once, returning when all are done.
// Runs them all on the calling thread inside a piece (nested loops), in a forked child, or while
// another thread's loop has the pool. The first exception a piece throws is rethrown here.
void run_pieces(int64_t pieces, PieceFunction fn, void* context);

// Makes every later loop in this process run on the calling thread: for a forked child, whose
// copy of the pool has no threads.
void host_pool_forked();
