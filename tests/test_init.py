"""sorvek.nn.init: gains and fans by PyTorch's formulas, the bounds and moments of every
initialiser on large tensors of both devices, seeding, and the layers' default initialisation."""

import math

import numpy as np
import pytest

import sorvek
from sorvek import nn
from sorvek.nn import init


@pytest.mark.parametrize("nonlinearity, param, gain", [
    ("linear", None, 1.0), ("conv1d", None, 1.0), ("sigmoid", None, 1.0),
    ("tanh", None, 5 / 3), ("relu", None, math.sqrt(2)), ("selu", None, 0.75),
    ("leaky_relu", None, math.sqrt(2 / (1 + 0.01 ** 2))),
    ("leaky_relu", 0.2, math.sqrt(2 / 1.04)), ("leaky_relu", math.sqrt(5), math.sqrt(1 / 3)),
])
def test_calculate_gain(nonlinearity, param, gain):
    assert init.calculate_gain(nonlinearity, param) == pytest.approx(gain, rel=1e-12)


def test_calculate_gain_refuses_unknown_nonlinearities():
    with pytest.raises(ValueError, match="Unsupported nonlinearity softsign"):
        init.calculate_gain("softsign")
    with pytest.raises(ValueError, match="negative_slope x not a valid number"):
        init.calculate_gain("leaky_relu", "x")


@pytest.mark.parametrize("shape, fans", [
    ((3, 5), (5, 3)),  # Linear (out, in)
    ((4, 2, 3), (6, 12)),  # Conv1d (out, in, kernel)
    ((2, 3, 4, 5), (60, 40)),
])
def test_fans_of_weights(shape, fans):
    assert init._calculate_fan_in_and_fan_out(sorvek.empty(*shape)) == fans


def test_fans_need_two_dimensions():
    for fn in (init.xavier_uniform_, init.kaiming_normal_):
        with pytest.raises(ValueError, match="fewer than 2 dimensions"):
            fn(sorvek.empty(5))
    with pytest.raises(ValueError, match="Mode fan_avg not supported"):
        init.kaiming_uniform_(sorvek.empty(3, 4), mode="fan_avg")


def truncated_normal_moments(mean, std, a, b):
    alpha, beta = (a - mean) / std, (b - mean) / std
    pdf = [math.exp(-v * v / 2) / math.sqrt(2 * math.pi) for v in (alpha, beta)]
    z = (math.erf(beta / math.sqrt(2)) - math.erf(alpha / math.sqrt(2))) / 2
    shift = (pdf[0] - pdf[1]) / z
    var = 1 + (alpha * pdf[0] - beta * pdf[1]) / z - shift ** 2
    return mean + std * shift, std * math.sqrt(var)


SHAPE = (256, 128, 4)  # fan_in 512, fan_out 1024
FAN_IN, FAN_OUT = 512, 1024
_U = math.sqrt(3)  # a uniform in +-bound has deviation bound / sqrt(3)


def sym(bound):
    return -bound, bound


CASES = [  # name, call, (low, high) bounds or None, mean, deviation
    ("uniform", lambda t: init.uniform_(t, -1.0, 3.0), (-1, 3), 1.0, 4 / math.sqrt(12)),
    ("normal", lambda t: init.normal_(t, 2.0, 0.5), None, 2.0, 0.5),
    ("xavier_uniform", lambda t: init.xavier_uniform_(t, gain=2.0),
     sym(2 * math.sqrt(6 / (FAN_IN + FAN_OUT))), 0.0, 2 * math.sqrt(2 / (FAN_IN + FAN_OUT))),
    ("xavier_normal", lambda t: init.xavier_normal_(t), None, 0.0,
     math.sqrt(2 / (FAN_IN + FAN_OUT))),
    ("kaiming_uniform", lambda t: init.kaiming_uniform_(t, a=math.sqrt(5)),
     sym(1 / math.sqrt(FAN_IN)), 0.0, 1 / math.sqrt(FAN_IN) / _U),
    ("kaiming_uniform_relu_fan_out",
     lambda t: init.kaiming_uniform_(t, mode="fan_out", nonlinearity="relu"),
     sym(math.sqrt(6 / FAN_OUT)), 0.0, math.sqrt(2 / FAN_OUT)),
    ("kaiming_normal", lambda t: init.kaiming_normal_(t), None, 0.0,
     math.sqrt(2 / (1 + 0.01 ** 2)) / math.sqrt(FAN_IN)),
    ("kaiming_normal_tanh_fan_out",
     lambda t: init.kaiming_normal_(t, mode="fan_out", nonlinearity="tanh"), None, 0.0,
     5 / 3 / math.sqrt(FAN_OUT)),
    ("trunc_normal", lambda t: init.trunc_normal_(t), (-2, 2),
     *truncated_normal_moments(0.0, 1.0, -2.0, 2.0)),
    # The bounds are absolute: +-2 is 100 deviations out, so nothing is cut.
    ("trunc_normal_small_std", lambda t: init.trunc_normal_(t, std=0.02), None, 0.0, 0.02),
    ("trunc_normal_narrow", lambda t: init.trunc_normal_(t, 1.0, 2.0, a=0.5, b=4.0), (0.5, 4.0),
     *truncated_normal_moments(1.0, 2.0, 0.5, 4.0)),
    ("trunc_normal_tail", lambda t: init.trunc_normal_(t, 0.0, 1.0, a=1.5, b=2.5), (1.5, 2.5),
     *truncated_normal_moments(0.0, 1.0, 1.5, 2.5)),
]


@pytest.mark.parametrize("name, call, bounds, mean, std", CASES, ids=[c[0] for c in CASES])
def test_initialiser_bounds_and_moments(device, name, call, bounds, mean, std):
    sorvek.manual_seed(21)
    t = sorvek.empty(*SHAPE, device=device, requires_grad=True)
    assert call(t) is t
    assert t.is_leaf and t.grad is None and t.requires_grad  # filled without recording
    values = t.numpy().astype(np.float64)
    if bounds is not None:
        low, high = bounds
        assert values.min() >= low and values.max() <= high
        # The draws reach close to both ends.
        assert values.min() < low + 0.01 * (high - low) and values.max() > high - 0.01 * (high - low)
    assert abs(values.mean() - mean) < 0.01 * std
    assert abs(values.std() - std) < 0.01 * std


@pytest.mark.parametrize("name, call", [(c[0], c[1]) for c in CASES], ids=[c[0] for c in CASES])
def test_initialisers_are_seeded(device, name, call):
    draws = []
    for seed in (5, 5, 6):
        sorvek.manual_seed(seed)
        draws.append(call(sorvek.empty(8, 16, device=device)).numpy())
    np.testing.assert_array_equal(draws[0], draws[1])
    assert not np.array_equal(draws[0], draws[2])


@pytest.mark.parametrize("call, value", [
    (init.zeros_, 0.0), (init.ones_, 1.0), (lambda t: init.constant_(t, -2.5), -2.5),
])
def test_constant_fills(device, call, value):
    t = sorvek.randn(3, 4, device=device, requires_grad=True)
    assert call(t) is t and t.is_leaf
    assert (t.numpy() == value).all()


def test_trunc_normal_refuses_empty_ranges_and_integer_tensors():
    with pytest.raises(ValueError, match="expected a < b"):
        init.trunc_normal_(sorvek.empty(3), a=1.0, b=1.0)
    with pytest.raises(ValueError, match="std must be positive"):
        init.trunc_normal_(sorvek.empty(3), std=0.0)
    with pytest.raises(RuntimeError, match="expected a float32 or float64 tensor"):
        init.trunc_normal_(sorvek.zeros(3, dtype="int64"))


# ---- the layers' defaults --------------------------------------------------------------------


@pytest.mark.parametrize("make, fan_in", [
    (lambda d: nn.Linear(400, 300, device=d), 400),
    (lambda d: nn.Conv1d(20, 300, kernel_size=10, device=d), 200),
])
def test_linear_and_conv_start_as_pytorchs(device, make, fan_in):
    sorvek.manual_seed(8)
    layer = make(device)
    sorvek.manual_seed(8)
    host = make("cpu")
    bound = 1 / math.sqrt(fan_in)  # kaiming_uniform_(a=sqrt(5)) and the bias alike
    for name, p in layer.state_dict().items():
        values = p.numpy()
        # Drawn on the host and moved: the same seed gives the same weights on every device.
        np.testing.assert_array_equal(values, host.state_dict()[name].numpy())
        assert np.abs(values).max() <= bound and np.abs(values).max() > 0.95 * bound
    weight = layer.weight.numpy()
    assert abs(weight.std() - bound / math.sqrt(3)) < 0.01 * bound


def test_embedding_and_batch_norm_start_as_pytorchs(device):
    sorvek.manual_seed(9)
    table = nn.Embedding(2000, 64, padding_idx=3, device=device).weight.numpy()
    assert not table[3].any()
    rows = np.delete(table, 3, axis=0)
    assert abs(rows.mean()) < 0.01 and abs(rows.std() - 1) < 0.01
    norm = nn.BatchNorm1d(5, device=device)
    assert (norm.weight.numpy() == 1).all() and not norm.bias.numpy().any()
    with sorvek.no_grad():
        norm.weight.fill_(3.0)
    norm(sorvek.randn(4, 5, device=device))
    norm.reset_parameters()
    assert (norm.weight.numpy() == 1).all() and not norm.running_mean.numpy().any()
    assert (norm.running_var.numpy() == 1).all() and norm.num_batches_tracked.item() == 0
