"""The operations of a training step of a small GPT written by hand (the shapes of examples/gpt.py:
batch 12, context 64, width 128, 4 heads), each forward plus backward, sorvek against PyTorch on
the CPU in one process, their samples interleaved: the q/k/v view-permute chain, the attention
products of those views, masked_fill, softmax, LayerNorm, a linear layer with its bias, GELU,
cross-entropy, and the AdamW and SGD-with-momentum steps of the model's parameters.

Run with an interpreter that has PyTorch and sees the sorvek build, e.g.
  PYTHONPATH=build/emulated/python OMP_NUM_THREADS=1 /work/torchvenv/bin/python \\
      bench/bench_attention_ops.py
"""

import math
import time

import numpy as np

import sorvek
import sorvek.nn.functional as F
from common import calls_per_sample

B, T, C, H = 12, 64, 128, 4
HD = C // H


def cases(lib, nn_f, tensor, rng):
    """{name: function running forward and backward} for one library."""
    def leaf(*shape, scale=1.0):
        return tensor((scale * rng.standard_normal(shape)).astype(np.float32))

    x = leaf(B, T, 3 * C)
    q, k, v = leaf(B, H, T, HD), leaf(B, H, T, HD), leaf(B, H, T, HD)
    scores = leaf(B, H, T, T)
    future = tensor(np.triu(np.ones((T, T), np.float32), 1)).bool()
    h = leaf(B, T, C)
    # weights at the usual 1/sqrt(fan-in) scale: larger products make GELU's gradient subnormal,
    # which slows every later product
    w, bias = leaf(C, C, scale=C ** -0.5), leaf(C)
    w_fc = leaf(4 * C, C, scale=C ** -0.5)
    g, beta = leaf(C), leaf(C)
    logits = leaf(B * T, 97)
    targets = tensor(rng.integers(0, 97, B * T).astype(np.int64))
    for t in (x, q, k, v, scores, h, w, bias, w_fc, g, beta, logits):
        t.requires_grad_(True)

    def qkv_chain():
        p = x.view(B, T, 3, H, HD).permute(2, 0, 3, 1, 4)
        y = (p[0] + p[1] + p[2]).transpose(1, 2).reshape(B, T, C)
        y.sum().backward()

    def scores_product():
        (q.transpose(1, 2).transpose(1, 2) @ k.transpose(-2, -1)).sum().backward()

    def view_products():
        # q, k, v as the attention reads them: views of one (B, T, 3C) projection
        p = x.view(B, T, 3, H, HD).permute(2, 0, 3, 1, 4)
        s = p[0] @ p[1].transpose(-2, -1)
        (s @ p[2]).sum().backward()

    def masked_softmax():
        y = nn_f.softmax(scores.masked_fill(future, float("-inf")) * (1.0 / math.sqrt(HD)), dim=-1)
        y.backward(y)

    def softmax():
        y = nn_f.softmax(scores, dim=-1)
        y.backward(y)

    def layer_norm():
        y = nn_f.layer_norm(h, (C,), g, beta)
        y.backward(y)

    def linear():
        y = nn_f.linear(h, w, bias)
        y.backward(y)

    def mlp_gelu():
        y = nn_f.gelu(nn_f.linear(h, w_fc))
        y.backward(y)

    def cross_entropy():
        nn_f.cross_entropy(logits, targets).backward()

    return {"qkv view/permute/reshape": qkv_chain, "q @ k^T (views)": scores_product,
            "attention products of views": view_products, "masked_fill+scale+softmax": masked_softmax,
            "softmax": softmax, "layer_norm": layer_norm, "linear+bias": linear,
            "linear+gelu (MLP up)": mlp_gelu, "cross_entropy": cross_entropy}


def gpt_parameters(tensor, rng):
    # the parameter shapes of the GPT (0.8M values), each with a gradient
    shapes = [(97, C), (64, C)] + 4 * [(C,), (C,), (3 * C, C), (3 * C,), (C, C), (C,), (C,), (C,),
                                       (4 * C, C), (4 * C,), (C, 4 * C), (C,)] + [(C,), (C,)]
    params = [tensor(rng.standard_normal(s).astype(np.float32)).requires_grad_(True)
              for s in shapes]
    for p in params:
        p.grad = tensor(rng.standard_normal(tuple(p.shape)).astype(np.float32))
    return params


def adamw_case(lib, optim, tensor, rng):
    opt = optim.AdamW(gpt_parameters(tensor, rng), lr=1e-3, betas=(0.9, 0.99), weight_decay=0.1)
    return opt.step


def sgd_case(lib, optim, tensor, rng, **options):
    # the first step only copies the gradient into the buffer: it is taken here so that the timed
    # ones apply the momentum rule
    opt = optim.SGD(gpt_parameters(tensor, rng), lr=1e-3, momentum=0.9, weight_decay=1e-4,
                    **options)
    opt.step()
    return opt.step


def best_cpu_times(fns, repeat=15, target=0.005):
    """Best processor time of one call of each fn, samples interleaved: on a busy machine the
    processor time of this (single-threaded) process is steadier than the wall time."""
    numbers = [calls_per_sample(fn, target) for fn in fns]
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, (fn, number) in enumerate(zip(fns, numbers)):
            start = time.process_time()
            for _ in range(number):
                fn()
            best[i] = min(best[i], (time.process_time() - start) / number)
    return best


def main():
    import torch

    threads = torch.get_num_threads()  # both read OMP_NUM_THREADS when they load
    ours = cases(sorvek, F, sorvek.from_numpy, np.random.default_rng(0))
    theirs = cases(torch, torch.nn.functional, torch.from_numpy, np.random.default_rng(0))
    ours["AdamW step (0.8M)"] = adamw_case(sorvek, sorvek.optim, sorvek.from_numpy,
                                           np.random.default_rng(1))
    theirs["AdamW step (0.8M)"] = adamw_case(torch, torch.optim, torch.from_numpy,
                                             np.random.default_rng(1))
    for name, options in (("SGD momentum step (0.8M)", {}),
                          ("SGD nesterov step (0.8M)", {"nesterov": True})):
        ours[name] = sgd_case(sorvek, sorvek.optim, sorvek.from_numpy, np.random.default_rng(1),
                              **options)
        theirs[name] = sgd_case(torch, torch.optim, torch.from_numpy, np.random.default_rng(1),
                                **options)
    print(f"{threads} thread(s), forward + backward, best processor time per call")
    print(f"{'operation':32} {'sorvek':>10} {'torch':>10} {'ratio':>6}")
    for name in ours:
        mine, peer = best_cpu_times([ours[name], theirs[name]])
        print(f"{name:32} {mine * 1e3:8.3f}ms {peer * 1e3:8.3f}ms {mine / peer:6.2f}")


if __name__ == "__main__":
    main()
