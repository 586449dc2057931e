"""Seeded random tensors from the uniform fills of both devices.

Every function takes an explicit `seed`; without one it takes the next seed of the package's
generator, which `manual_seed` restarts, so a program that seeds once draws the same tensors on
every run. The host fills use MT19937 (the seed's low 32 bits), the GPU fills cuRAND: the same
seed gives the same values on the same device, and different values on the two devices.

`randn` turns pairs of uniform float64 draws into normal values by the Box-Muller transform,
z = sqrt(-2 ln u1) * cos(2 pi u2), with u1 taken in (0, 1] (as 1 - u on the host, whose uniforms
lie in [0, 1); as drawn on the GPU, whose uniforms lie in (0, 1]).
"""

import numpy as np

from . import _C
from ._C import Tensor
from ._names import float32, float64, int32, int64, numpy_type, resolve_device, resolve_dtype
from .creation import from_array, refuse_bool, shape_of

_MASK64 = (1 << 64) - 1
_DEFAULT_SEED = 0x5EED


class _SeedSequence:
    """SplitMix64 over a counter: a stream of 64-bit seeds, restarted by `manual_seed`."""

    def __init__(self, seed: int):
        self.initial = seed
        self.state = seed

    def next(self) -> int:
        self.state = (self.state + 0x9E3779B97F4A7C15) & _MASK64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK64
        return z ^ (z >> 31)


_seeds = _SeedSequence(_DEFAULT_SEED)


def _seed_value(seed) -> int:
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)):
        raise TypeError(f"a seed is an int, got {seed!r}")
    return int(seed) & _MASK64


def manual_seed(seed: int) -> None:
    """Restart the package's generator: the random functions called without `seed` then draw the
    same tensors again."""
    global _seeds
    _seeds = _SeedSequence(_seed_value(seed))


def initial_seed() -> int:
    """The seed the package's generator was last started with."""
    return _seeds.initial


def _next_seed(seed) -> int:
    return _seeds.next() if seed is None else _seed_value(seed)


def _restart_gpu_generator(seed: int) -> None:
    # The GPU generator continues its sequence when given the seed it already has; one draw with
    # another seed first makes the next call start the sequence of `seed` afresh.
    _C.generate_random(Tensor([1], "cuda"), seed ^ 1)


def _uniform(shape, dtype, device, seed: int) -> Tensor:
    t = Tensor(list(shape), device, dtype)
    if device == "cuda":
        _restart_gpu_generator(seed)
        _C.generate_random(t, seed)
    else:
        _C.fill_cpu_random(t, seed)
    return t


def rand(*shape, dtype=float32, device="cpu", seed=None, requires_grad: bool = False) -> Tensor:
    """Uniform values in [0, 1) on the host, (0, 1] on the GPU: `rand(2, 3)` or `rand((2, 3))`;
    float32 or float64."""
    dtype, device = resolve_dtype(dtype), resolve_device(device)
    if dtype not in (float32, float64):
        raise ValueError(f"rand(): dtype must be float32 or float64, got {dtype.name}; "
                         "use randint() for integers")
    t = _uniform(shape_of(shape), dtype, device, _next_seed(seed))
    t.requires_grad = requires_grad
    return t


def randint(low: int, high=None, size=(1,), dtype=int64, device="cpu", seed=None) -> Tensor:
    """Uniform integers in [low, high) (in [0, low) when `high` is omitted); int32 or int64."""
    if high is None:
        low, high = 0, low
    dtype, device = resolve_dtype(dtype), resolve_device(device)
    t = Tensor(list(shape_of((size,))), device, dtype)
    seed = _next_seed(seed)
    if device == "cuda":
        _restart_gpu_generator(seed)
        _C.generate_randint(t, low, high, seed)
    else:
        _C.fill_cpu_randint(t, low, high, seed)
    return t


def randn(*shape, dtype=float32, device="cpu", seed=None, requires_grad: bool = False) -> Tensor:
    """Standard normal values (Box-Muller over uniform float64 draws of the device); float32 or
    float64."""
    dtype, device = resolve_dtype(dtype), resolve_device(device)
    if dtype not in (float32, float64):
        raise ValueError(f"randn(): dtype must be float32 or float64, got {dtype.name}")
    shape = shape_of(shape)
    count = int(np.prod(shape))
    u = _uniform((2, count), float64, device, _next_seed(seed)).to_numpy()
    u1 = u[0] if device == "cuda" else 1.0 - u[0]
    z = np.sqrt(-2.0 * np.log(u1)) * np.cos(2.0 * np.pi * u[1])
    return from_array(z.reshape(shape).astype(np.float32 if dtype == float32 else np.float64),
                      device, requires_grad)


def _unit_draws(shape, device, seed: int) -> np.ndarray:
    """Uniform float64 draws of the device in [0, 1), as a NumPy array (the GPU's (0, 1] draws
    mirrored)."""
    u = _uniform(shape, float64, device, seed).to_numpy()
    return 1.0 - u if device == "cuda" else u


def randperm(n: int, dtype=int64, device="cpu", seed=None, requires_grad: bool = False) -> Tensor:
    """A random permutation of 0, ..., n - 1: the order that sorts n uniform draws of the device."""
    if isinstance(n, bool) or not isinstance(n, (int, np.integer)):
        raise TypeError(f"randperm(): n is an int, got {n!r}")
    if n <= 0:
        raise ValueError(f"randperm(): n must be positive, got {n}")
    refuse_bool(dtype, "randperm")
    dtype, device = resolve_dtype(dtype), resolve_device(device)
    # The largest value each dtype holds exactly, and with it every smaller one.
    exact = {float32: 2**24, int32: 2**31 - 1}.get(dtype)
    if exact is not None and n - 1 > exact:
        raise ValueError(f"randperm(): n={n} values are not all exact in {dtype.name}")
    keys = _unit_draws((int(n),), device, _next_seed(seed))
    # A stable sort: equal draws (rare) keep their order, so the result is a permutation.
    order = np.argsort(keys, kind="stable")
    return from_array(order.astype(numpy_type(dtype)), device, requires_grad)


def multinomial(input: Tensor, num_samples: int, replacement: bool = False, seed=None) -> Tensor:
    """Indices drawn from the categories of each row of `input` (1-D: one row), with
    probabilities proportional to its non-negative weights: int64 of shape (num_samples,) or
    (rows, num_samples), on input's device. Without replacement a category is drawn at most
    once per row, so a row needs `num_samples` categories of positive weight."""
    if not isinstance(input, Tensor):
        raise TypeError(f"multinomial(): input is a Tensor, got {type(input).__name__}")
    if isinstance(num_samples, bool) or not isinstance(num_samples, (int, np.integer)):
        raise TypeError(f"multinomial(): num_samples is an int, got {num_samples!r}")
    if resolve_dtype(input.dtype) not in (float32, float64):
        raise RuntimeError(f"multinomial(): weights must be float32 or float64, got "
                           f"{input.dtype}")
    if len(input.shape) not in (1, 2):
        raise ValueError(f"multinomial(): input must have 1 or 2 dimensions, got "
                         f"{len(input.shape)}")
    if num_samples <= 0:
        raise ValueError(f"multinomial(): num_samples must be positive, got {num_samples}")
    weights = np.atleast_2d(input.to_numpy().astype(np.float64))
    rows, categories = weights.shape
    if not replacement and num_samples > categories:
        raise ValueError(f"multinomial(): cannot draw {num_samples} samples from {categories} "
                         "categories without replacement")
    if not np.isfinite(weights).all() or (weights < 0).any():
        raise ValueError("multinomial(): weights must be finite and non-negative")
    positive = (weights > 0).sum(axis=1)
    if (positive == 0).any():
        raise ValueError("multinomial(): a row of weights sums to zero")
    if not replacement and (positive < num_samples).any():
        raise ValueError(f"multinomial(): a row has fewer than {num_samples} categories of "
                         "positive weight to draw without replacement")
    device = input.device
    if replacement:
        # Inverse of the cumulative weights: the first category whose running total exceeds
        # u * total, which a zero weight never is (it adds nothing to the total before it).
        u = _unit_draws((rows, num_samples), device, _next_seed(seed))
        totals = np.cumsum(weights, axis=1)
        targets = u * totals[:, -1:]
        picks = np.stack([np.searchsorted(totals[r], targets[r], side="right")
                          for r in range(rows)])
        picks = np.minimum(picks, categories - 1)  # rounding at the very top of a row
    else:
        # Exponential races: category i finishes at E_i / w_i; the first num_samples to finish
        # are a draw without replacement, in order. Zero weights never finish.
        u = 1.0 - _unit_draws((rows, categories), device, _next_seed(seed))  # in (0, 1]
        with np.errstate(divide="ignore"):
            finish = -np.log(u) / weights
        picks = np.argsort(finish, axis=1, kind="stable")[:, :num_samples]
    picks = picks.astype(np.int64)
    return from_array(picks[0] if len(input.shape) == 1 else picks, device)
