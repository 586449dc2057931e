"""Run by tests/test_distributed.py under mpirun: rank 1 fails mid-run while the others wait in
a collective ("raise": an uncaught exception; "die": killed by a signal; "silent": it stops
answering without dying). The job must end with an error, not hang."""

import os
import signal
import sys
import time

import sorvek
import sorvek.distributed as dist

mode = sys.argv[1]
dist.init("mpi", timeout=5)
t = sorvek.ones(4)
dist.all_reduce(t)
if dist.rank() == 1:
    if mode == "raise":
        raise ValueError("rank 1 gives up")
    if mode == "die":
        os.kill(os.getpid(), signal.SIGKILL)
    time.sleep(600)
dist.all_reduce(t)
print("unreachable", flush=True)
