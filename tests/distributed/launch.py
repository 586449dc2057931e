"""Starting a worker script of this folder under mpirun, over the loopback interface, bounded in
time: the launcher the distributed tests and the benchmark share."""

import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
MPIRUN = shutil.which("mpirun")


def mpirun_command(n: int, argv: list) -> list:
    command = [MPIRUN, "-n", str(n), "--oversubscribe"]
    if os.geteuid() == 0:
        command.append("--allow-run-as-root")
    # TCP over loopback (not shared memory), as between machines.
    command += ["--mca", "btl", "self,tcp", "--mca", "btl_tcp_if_include", "lo",
                "--mca", "oob_tcp_if_include", "lo"]
    if os.environ.get("LD_PRELOAD"):  # the sanitizer build: its runtime goes to the ranks only
        command += ["-x", f"LD_PRELOAD={os.environ['LD_PRELOAD']}"]
    return command + [sys.executable] + argv


def launcher_environment() -> dict:
    """This environment without preloaded libraries: a sanitizer runtime preloaded into mpirun
    itself reports Open MPI's own launcher, not our code."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def launch(n: int, script: str, *args, timeout: float = 120) -> subprocess.CompletedProcess:
    """Runs HERE/script with args on n processes. The whole process group is killed on timeout,
    so a hanging job cannot outlive the test; the result's returncode is then None."""
    command = mpirun_command(n, [str(HERE / script), *map(str, args)])
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True, env=launcher_environment())
    try:
        out, err = process.communicate(timeout=timeout)
        code = process.returncode
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        code = None
    return subprocess.CompletedProcess(command, code, out, err)
