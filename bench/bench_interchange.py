"""A 64 MiB float32 exchange with NumPy in both directions: copying (from_numpy, to_numpy) against
sharing (sorvek.from_dlpack, numpy.from_dlpack), in one run.

Run: PYTHONPATH=build/real/python .venv/bin/python bench/bench_interchange.py
"""

import numpy as np

import sorvek
from common import best_time

MIB = 64


def main():
    array = np.random.rand(MIB << 18).astype(np.float32)  # 2^18 float32 elements per MiB
    tensor = sorvek.from_numpy(array)
    rows = [
        ("NumPy -> sorvek", best_time(lambda: sorvek.from_numpy(array)),
         best_time(lambda: sorvek.from_dlpack(array))),
        ("sorvek -> NumPy", best_time(tensor.to_numpy), best_time(lambda: np.from_dlpack(tensor))),
    ]
    print(f"{MIB} MiB of float32, best of 7")
    print(f"{'direction':18} {'copy':>12} {'share':>12} {'copy/share':>11}")
    for direction, copy, share in rows:
        print(f"{direction:18} {copy * 1e3:10.2f}ms {share * 1e6:10.2f}us {copy / share:11.0f}")


if __name__ == "__main__":
    main()
