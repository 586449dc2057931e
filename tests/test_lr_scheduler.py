"""Learning-rate schedulers: the rates (and OneCycleLR's momentum) of the first steps against
the values PyTorch's schedulers give for the same settings (written out below), a state dict
round trip that resumes the same sequence, and the settings that are refused."""

import pickle

import numpy as np
import pytest

import sorvek
from sorvek import optim
from sorvek.optim import lr_scheduler as S


def make_optimizer(kind="sgd", lrs=(1.0,)):
    groups = [{"params": [sorvek.tensor(np.ones(1, np.float32), requires_grad=True)], "lr": lr}
              for lr in lrs]
    if kind == "sgd":
        return optim.SGD(groups, lr=lrs[0], momentum=0.9)
    return optim.Adam(groups, lr=lrs[0])


class Halving:
    """A callable object: LambdaLR saves its attributes, unlike a function's."""

    def __init__(self):
        self.base = 0.5

    def __call__(self, epoch):
        return self.base ** epoch


# name: (scheduler, optimizer kind, group rates, rates after construction and after each step,
# and for OneCycleLR the momentum, or Adam's beta1, at the same points)
CASES = {
    "step": (
        lambda o: S.StepLR(o, step_size=3, gamma=0.5), "sgd", (1.0, 0.1),
        [(1.0, 0.1), (1.0, 0.1), (1.0, 0.1), (0.5, 0.05), (0.5, 0.05), (0.5, 0.05),
         (0.25, 0.025), (0.25, 0.025), (0.25, 0.025), (0.125, 0.0125), (0.125, 0.0125)], None),
    "multistep": (
        lambda o: S.MultiStepLR(o, milestones=[2, 5, 5], gamma=0.1), "sgd", (1.0,),
        [(1.0,), (1.0,), (0.1,), (0.1,), (0.1,), (0.001,), (0.001,), (0.001,), (0.001,)], None),
    "exponential": (
        lambda o: S.ExponentialLR(o, gamma=0.9), "sgd", (1.0,),
        [(1.0,), (0.9,), (0.81,), (0.729,), (0.6561,), (0.59049,), (0.531441,)], None),
    # Past T_max the recursive form rises again, as PyTorch's does.
    "cosine": (
        lambda o: S.CosineAnnealingLR(o, T_max=4, eta_min=0.1), "sgd", (1.0,),
        [(1.0,), (0.8681980515339464,), (0.55,), (0.23180194846605368,), (0.1,),
         (0.2318019484660536,), (0.55,), (0.8681980515339467,), (1.0000000000000004,),
         (0.8681980515339468,), (0.5500000000000004,), (0.2318019484660541,), (0.1,),
         (0.2318019484660536,)], None),
    "lambda": (
        lambda o: S.LambdaLR(o, lambda e: 1.0 / (e + 1)), "sgd", (1.0,),
        [(1.0,), (0.5,), (0.3333333333333333,), (0.25,), (0.2,), (0.16666666666666666,)], None),
    "lambda object per group": (
        lambda o: S.LambdaLR(o, [Halving(), lambda e: 1.0]), "sgd", (1.0, 0.3),
        [(1.0, 0.3), (0.5, 0.3), (0.25, 0.3), (0.125, 0.3), (0.0625, 0.3)], None),
    "linear": (
        lambda o: S.LinearLR(o, start_factor=0.25, end_factor=1.0, total_iters=4), "sgd", (1.0,),
        [(0.25,), (0.4375,), (0.625,), (0.8125,), (1.0,), (1.0,), (1.0,), (1.0,)], None),
    "sequential": (
        lambda o: S.SequentialLR(o, [S.LinearLR(o, start_factor=0.5, total_iters=2),
                                     S.ExponentialLR(o, gamma=0.9)], milestones=[3]),
        "sgd", (1.0,),
        [(0.5,), (0.75,), (1.0,), (1.0,), (0.9,), (0.81,), (0.729,), (0.6561,)], None),
    "onecycle cos": (
        lambda o: S.OneCycleLR(o, max_lr=[1.0, 0.5], total_steps=10), "sgd", (1.0, 1.0),
        [(0.04, 0.02), (0.52, 0.26), (1.0, 0.5), (0.9504846320134737, 0.47524231600673683),
         (0.8117456539497631, 0.40587282697488153), (0.6112620219362893, 0.30563101096814466),
         (0.38874197806371075, 0.19437098903185537), (0.18825834605023697, 0.09412917302511849),
         (0.049519367986526286, 0.024759683993263143), (4e-06, 2e-06)],
        [0.95, 0.9, 0.85, 0.854951556604879, 0.8688255099070633, 0.8888739533021842,
         0.9111260466978157, 0.9311744900929366, 0.945048443395121, 0.95]),
    "onecycle linear adam": (
        lambda o: S.OneCycleLR(o, max_lr=1.0, total_steps=10, anneal_strategy="linear"),
        "adam", (1.0,),
        [(0.04,), (0.52,), (1.0,), (0.8571434285714286,), (0.7142868571428571,),
         (0.5714302857142857,), (0.42857371428571434,), (0.2857171428571429,),
         (0.14286057142857145,), (4.000000000004e-06,)],
        [0.95, 0.9, 0.85, 0.8642857142857142, 0.8785714285714286, 0.8928571428571428,
         0.9071428571428571, 0.9214285714285714, 0.9357142857142857, 0.95]),
    "onecycle three phase": (
        lambda o: S.OneCycleLR(o, max_lr=1.0, epochs=2, steps_per_epoch=5, pct_start=0.25,
                               three_phase=True), "sgd", (1.0,),
        [(0.04,), (0.76,), (0.76,), (0.04,), (0.03732077602488121,), (0.030001,),
         (0.020002,), (0.010003,), (0.002683223975118795,), (4e-06,)],
        [0.95, 0.875, 0.875, 0.95, 0.95, 0.95, 0.95, 0.95, 0.95, 0.95]),
}


def momenta(optimizer):
    return [g["momentum"] if "momentum" in g else g["betas"][0] for g in optimizer.param_groups]


def schedule(name, steps=None, optimizer=None, scheduler=None):
    """The rates and momenta from construction on (or from the given pair), `steps` steps."""
    make, kind, lrs, expected, _ = CASES[name]
    if optimizer is None:
        optimizer = make_optimizer(kind, lrs)
        scheduler = make(optimizer)
    rates, moms = [scheduler.get_last_lr()], [momenta(optimizer)]
    for _ in range(len(expected) - 1 if steps is None else steps):
        optimizer.step()
        scheduler.step()
        rates.append(scheduler.get_last_lr())
        moms.append(momenta(optimizer))
    return optimizer, scheduler, rates, moms


@pytest.mark.parametrize("name", CASES)
def test_rates_follow_pytorchs(name):
    _, _, _, expected, expected_momenta = CASES[name]
    optimizer, _, rates, moms = schedule(name)
    assert [tuple(r) for r in rates] == [pytest.approx(r, rel=1e-12) for r in expected]
    # The rate is written into the groups, where the optimizer's step reads it.
    assert [g["lr"] for g in optimizer.param_groups] == list(rates[-1])
    if expected_momenta is not None:
        assert [m[0] for m in moms] == pytest.approx(expected_momenta, rel=1e-12)


@pytest.mark.parametrize("name", CASES)
def test_a_saved_schedule_resumes_the_same_sequence(name):
    make, kind, lrs, expected, _ = CASES[name]
    _, _, rates, moms = schedule(name)
    first = 3
    optimizer, scheduler, _, _ = schedule(name, first)
    saved_optimizer = optimizer.state_dict()
    saved = pickle.loads(pickle.dumps(scheduler.state_dict()))  # plain data, lambdas left out

    resumed_optimizer = make_optimizer(kind, lrs)
    resumed = make(resumed_optimizer)
    resumed_optimizer.load_state_dict(saved_optimizer)
    resumed.load_state_dict(saved)
    assert resumed.last_epoch == scheduler.last_epoch == first
    _, _, rest, rest_moms = schedule(name, len(expected) - 1 - first, resumed_optimizer, resumed)
    assert rest == rates[first:] and rest_moms == moms[first:]


def test_lambda_state_keeps_callable_objects_attributes_only():
    optimizer = make_optimizer(lrs=(1.0, 1.0))
    halving = Halving()
    scheduler = S.LambdaLR(optimizer, [halving, lambda e: 1.0])
    halving.base = 0.25
    saved = scheduler.state_dict()
    assert saved["lr_lambdas"] == [{"base": 0.25}, None]
    other = Halving()
    S.LambdaLR(make_optimizer(lrs=(1.0, 1.0)), [other, lambda e: 2.0]).load_state_dict(saved)
    assert other.base == 0.25


def test_base_lrs_come_from_initial_lr_and_a_resumed_optimizer_needs_it():
    optimizer = make_optimizer(lrs=(1.0, 0.2))
    scheduler = S.StepLR(optimizer, step_size=1, gamma=0.5)
    assert scheduler.base_lrs == [1.0, 0.2] and scheduler.last_epoch == 0
    assert [g["initial_lr"] for g in optimizer.param_groups] == [1.0, 0.2]
    scheduler.step()
    assert S.ExponentialLR(optimizer, gamma=0.5).base_lrs == [1.0, 0.2]  # kept, not the new rate
    with pytest.raises(KeyError, match=r"'initial_lr' is not specified in param_groups\[0\]"):
        S.StepLR(make_optimizer(), step_size=1, last_epoch=4)


@pytest.mark.parametrize("make, error, message", [
    (lambda o: S.StepLR(object(), step_size=1), TypeError, "^object is not an Optimizer$"),
    (lambda o: S.LinearLR(o, start_factor=0.0), ValueError, "Starting multiplicative factor"),
    (lambda o: S.LinearLR(o, end_factor=1.5), ValueError, "Ending multiplicative factor"),
    (lambda o: S.LambdaLR(o, [lambda e: 1.0] * 2), ValueError, "^Expected 1 lr_lambdas, but got 2$"),
    (lambda o: S.SequentialLR(o, [S.StepLR(o, 1), S.StepLR(o, 1)], milestones=[]), ValueError,
     "one more than the number of milestone points"),
    (lambda o: S.SequentialLR(o, [S.StepLR(make_optimizer(), 1)], milestones=[]), ValueError,
     "belong to the same optimizer"),
    (lambda o: S.OneCycleLR(o, max_lr=1.0), ValueError, "either total_steps OR"),
    (lambda o: S.OneCycleLR(o, max_lr=1.0, total_steps=0), ValueError,
     "positive integer total_steps"),
    (lambda o: S.OneCycleLR(o, max_lr=1.0, total_steps=5, pct_start=1.5), ValueError,
     "pct_start"),
    (lambda o: S.OneCycleLR(o, max_lr=1.0, total_steps=5, anneal_strategy="exp"), ValueError,
     "anneal_strategy must be one of 'cos' or 'linear'"),
    (lambda o: S.OneCycleLR(o, max_lr=[1.0, 2.0], total_steps=5), ValueError,
     "expected 1 values for max_lr, got 2"),
])
def test_bad_settings_are_refused(make, error, message):
    with pytest.raises(error, match=message):
        make(make_optimizer())


def test_onecycle_refuses_steps_past_its_total():
    optimizer = make_optimizer()
    scheduler = S.OneCycleLR(optimizer, max_lr=1.0, total_steps=2)
    scheduler.step()
    scheduler.step()
    with pytest.raises(ValueError, match="^Tried to step 3 times. The specified number of total "
                                         "steps is 2$"):
        scheduler.step()
