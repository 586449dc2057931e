// Host loops in a process forked after they ran: the OpenMP runtime's worker threads do not exist
// in the child, and its first parallel region there waits for them forever.
#pragma once

// Registers, once, a handler that makes a forked child run every host loop (ours and OpenBLAS's,
// which share the OpenMP runtime) on its one thread. Idempotent.
void install_fork_handlers();
