// Host loops in a process forked after they ran: the worker threads (the host pool's, and the
// OpenMP runtime's that OpenBLAS may use) do not exist in the child, and a loop there must not
// wait for them.
#pragma once

// Registers, once, a handler that makes a forked child run every host loop (ours and OpenBLAS's)
// on its one thread. Idempotent.
void install_fork_handlers();
