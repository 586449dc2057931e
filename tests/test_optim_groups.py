"""Parameter groups, state dicts and zero_grad of the optimizers: each group steps with its own
hyperparameters, read from the group at every step; a state dict refers to parameters by their
position across the groups and, loaded into another optimizer (on another device too), resumes
the same sequence of updates."""

import numpy as np
import pytest

import sorvek
from helpers import DEVICES
from sorvek import optim
from test_optim import adam_reference, sgd_reference


def leaf(values, device="cpu"):
    return sorvek.tensor(np.asarray(values, np.float32), device=device, requires_grad=True)


def starts_and_grads(steps=3, seed=3):
    rng = np.random.default_rng(seed)
    starts = [rng.standard_normal(s).astype(np.float32) for s in ((2, 3), (5,), (4,))]
    grads = [[rng.standard_normal(s.shape).astype(np.float32) for s in starts]
             for _ in range(steps)]
    return starts, grads


def run(optimizer, params, grads, device):
    for step in grads:
        for p, g in zip(params, step):
            p.grad = sorvek.tensor(g, device=device)
        optimizer.step()


# (name, optimizer class, defaults, the second group's own values, reference)
GROUPED = [
    ("sgd", optim.SGD, dict(lr=0.1, momentum=0.9), dict(lr=0.02, momentum=0.5, weight_decay=0.1),
     sgd_reference),
    ("adam", optim.Adam, dict(lr=0.01), dict(lr=0.05, betas=(0.5, 0.9), eps=1e-3), adam_reference),
    ("adamw", optim.AdamW, dict(lr=0.01, weight_decay=0.1), dict(lr=0.03, weight_decay=0.5),
     lambda p, g, **kw: adam_reference(p, g, decoupled=True, **kw)),
]


@pytest.mark.parametrize("device", DEVICES)
@pytest.mark.parametrize("name, cls, defaults, own, reference", GROUPED,
                         ids=[g[0] for g in GROUPED])
def test_each_group_steps_with_its_own_hyperparameters(device, name, cls, defaults, own,
                                                       reference):
    starts, grads = starts_and_grads()
    params = [leaf(s, device) for s in starts]
    optimizer = cls([{"params": params[:2]}, {"params": params[2:], **own}], **defaults)
    run(optimizer, params, grads, device)
    for i, (p, start) in enumerate(zip(params, starts)):
        settings = dict(optimizer.defaults, **(own if i == 2 else {}))
        expected = reference(start.astype(np.float64), [step[i] for step in grads], **settings)
        np.testing.assert_allclose(p.numpy(), expected, rtol=2e-5, atol=2e-6)


def test_param_groups_and_defaults_look_like_pytorch():
    w, b, c = leaf([1.0, 2.0]), leaf([3.0]), leaf([4.0])
    optimizer = optim.SGD([{"params": [w, b]}, {"params": c, "lr": 0.5, "momentum": 0.9}],
                          lr=0.1, nesterov=False)
    assert optimizer.defaults == dict(lr=0.1, momentum=0.0, dampening=0.0, weight_decay=0.0,
                                      nesterov=False)
    first, second = optimizer.param_groups
    assert first["params"][0] is w and first["params"][1] is b and second["params"][0] is c
    assert {k: v for k, v in second.items() if k != "params"} == dict(
        lr=0.5, momentum=0.9, dampening=0.0, weight_decay=0.0, nesterov=False)
    adam = optim.Adam([w], lr=0.1, betas=[0.8, 0.9])
    assert adam.param_groups[0]["betas"] == (0.8, 0.9) and adam.defaults["eps"] == 1e-8


def test_add_param_group_takes_the_defaults_and_steps_the_new_parameters():
    w, b = leaf([1.0, 2.0]), leaf([3.0])
    optimizer = optim.SGD([w], lr=0.1)
    optimizer.add_param_group({"params": b, "momentum": 0.5})
    assert optimizer.param_groups[1]["lr"] == 0.1 and optimizer.param_groups[1]["momentum"] == 0.5
    w.grad, b.grad = leaf([1.0, 1.0]), leaf([2.0])
    optimizer.step()
    optimizer.step()  # b's momentum: 2, then 0.5 * 2 + 2
    np.testing.assert_allclose(w.numpy(), [0.8, 1.8], rtol=1e-6)
    np.testing.assert_allclose(b.numpy(), [3.0 - 0.2 - 0.3], rtol=1e-6)


def make_refused(case):
    w, b = leaf([1.0]), leaf([2.0])
    return {
        "two groups": lambda: optim.SGD([{"params": [w]}, {"params": [b, w]}], lr=0.1),
        "added twice": lambda: optim.SGD([w, b], lr=0.1).add_param_group({"params": [b]}),
        "twice in a group": lambda: optim.SGD([{"params": [b]}, {"params": [w, w]}], lr=0.1),
        "a set": lambda: optim.SGD([{"params": {w}}], lr=0.1),
        "not a dict": lambda: optim.SGD([w], lr=0.1).add_param_group([b]),
        "a tensor": lambda: optim.SGD(w, lr=0.1),
        "a group's bad lr": lambda: optim.SGD([{"params": [w]}, {"params": [b], "lr": -1.0}],
                                              lr=0.1),
        "bad betas added": lambda: optim.Adam([w]).add_param_group({"params": [b],
                                                                    "betas": (0.9, 1.5)}),
        "no params": lambda: optim.Adam([w]).add_param_group({"lr": 0.1}),
        "empty": lambda: optim.Adam([]),
    }[case]


@pytest.mark.parametrize("case, error, message", [
    ("two groups", ValueError, "^some parameters appear in more than one parameter group$"),
    ("added twice", ValueError, "^some parameters appear in more than one parameter group$"),
    ("twice in a group", ValueError, "got parameter 2 more than once"),  # positions span groups
    ("a set", TypeError, "ordered collections"),
    ("not a dict", TypeError, "^param_group must be a dict, but got list$"),
    ("a tensor", TypeError, "should be an iterable of Tensors or dicts"),
    ("a group's bad lr", ValueError, "^invalid learning rate: -1.0$"),
    ("bad betas added", ValueError, r"^invalid betas: \(0.9, 1.5\)"),
    ("no params", ValueError, "needs its 'params'"),
    ("empty", ValueError, "^optimizer got an empty parameter list$"),
])
def test_bad_groups_are_refused(case, error, message):
    with pytest.raises(error, match=message):
        make_refused(case)()


def test_a_refused_group_leaves_the_optimizer_as_it_was():
    w, b = leaf([1.0]), leaf([2.0])
    optimizer = optim.SGD([w], lr=0.1)
    with pytest.raises(ValueError):
        optimizer.add_param_group({"params": [b], "lr": -1.0})
    with pytest.raises(RuntimeError, match="float32 parameters only"):
        optimizer.add_param_group({"params": [b, sorvek.tensor([1.0], requires_grad=True)]})
    assert len(optimizer.param_groups) == 1
    optimizer.add_param_group({"params": [b]})  # b is free to join after all
    assert len(optimizer.param_groups) == 2


def test_the_rate_is_read_from_the_group_at_every_step():
    w = leaf([1.0])
    optimizer = optim.SGD([w], lr=0.1)
    w.grad = leaf([1.0])
    optimizer.step()
    optimizer.param_groups[0]["lr"] = 0.5  # as a scheduler does
    optimizer.step()
    np.testing.assert_allclose(w.numpy(), [1.0 - 0.1 - 0.5], rtol=1e-6)
    optimizer.add_param_group({"params": [leaf([0.0])], "lr": 0.2})
    with pytest.raises(AttributeError, match="different learning rates"):
        optimizer.lr
    optimizer.lr = 0.3  # the old single-rate attribute reaches every group
    assert [g["lr"] for g in optimizer.param_groups] == [0.3, 0.3] and optimizer.lr == 0.3
    with pytest.raises(ValueError, match="invalid learning rate"):
        optimizer.lr = -1.0
    assert optimizer.lr == 0.3


@pytest.mark.parametrize("device", DEVICES)
def test_zero_grad_empties_or_zeroes_the_gradients(device):
    w, b = leaf([1.0, 2.0], device), leaf([3.0], device)
    optimizer = optim.Adam([{"params": [w]}, {"params": [b], "lr": 0.1}])
    w.grad, b.grad = leaf([5.0, 6.0], device), None
    kept = w.grad
    optimizer.zero_grad(set_to_none=False)
    assert w.grad is kept and b.grad is None
    np.testing.assert_array_equal(w.grad.numpy(), [0.0, 0.0])
    optimizer.zero_grad()
    assert w.grad is None


# ---- state dicts -------------------------------------------------------------------------------


def test_state_dict_has_pytorchs_structure():
    w, b, c = leaf([1.0, 2.0]), leaf([3.0]), leaf([4.0, 5.0, 6.0])
    optimizer = optim.Adam([{"params": [w, b]}, {"params": [c], "lr": 0.5}], lr=0.1)
    w.grad, c.grad = leaf([1.0, 1.0]), leaf([1.0, 1.0, 1.0])  # b has no gradient: no state
    optimizer.step()
    saved = optimizer.state_dict()
    assert saved["param_groups"] == [
        dict(lr=0.1, betas=(0.9, 0.999), eps=1e-8, weight_decay=0.0, params=[0, 1]),
        dict(lr=0.5, betas=(0.9, 0.999), eps=1e-8, weight_decay=0.0, params=[2])]
    assert sorted(saved["state"]) == [0, 2]
    assert saved["state"][2]["step"] == 1  # a number here (PyTorch keeps a tensor)
    np.testing.assert_allclose(saved["state"][2]["exp_avg"].numpy(), [0.1] * 3, rtol=1e-6)
    np.testing.assert_allclose(saved["state"][0]["exp_avg_sq"].numpy(), [1e-3] * 2, rtol=1e-4)
    assert optimizer.state[c]["step"] == 1 and b not in optimizer.state


OPTIMIZERS = {
    "sgd momentum": lambda groups: optim.SGD(groups, lr=0.1, momentum=0.9, nesterov=True),
    "adam": lambda groups: optim.Adam(groups, lr=0.05),
    "adamw": lambda groups: optim.AdamW(groups, lr=0.05, weight_decay=0.1),
}
MOVES = [(a, b) for a in DEVICES for b in DEVICES]


@pytest.mark.parametrize("source, target", MOVES, ids=[f"{a}-to-{b}" for a, b in MOVES])
@pytest.mark.parametrize("name", OPTIMIZERS)
def test_a_loaded_state_resumes_the_same_updates(name, source, target):
    starts, grads = starts_and_grads(steps=5)

    def grouped(params):
        return [{"params": params[:1], "lr": 0.02}, {"params": params[1:]}]

    original = [leaf(s, source) for s in starts]
    optimizer = OPTIMIZERS[name](grouped(original))
    run(optimizer, original, grads[:2], source)
    saved = optimizer.state_dict()

    # Another optimizer, with other hyperparameters, over copies of the parameters elsewhere.
    resumed = [leaf(p.numpy(), target) for p in original]
    other = OPTIMIZERS[name]([{"params": resumed[:1]}, {"params": resumed[1:], "lr": 1.0}])
    other.load_state_dict(saved)
    assert [g["lr"] for g in other.param_groups] == [0.02, optimizer.param_groups[1]["lr"]]
    for p in resumed:
        for value in other.state[p].values():
            if isinstance(value, sorvek.Tensor):
                assert value.device == target
    run(optimizer, original, grads[2:], source)
    run(other, resumed, grads[2:], target)
    for a, b in zip(original, resumed):
        np.testing.assert_allclose(b.numpy(), a.numpy(), rtol=1e-6, atol=1e-7)


def test_a_loaded_state_is_a_copy():
    w = leaf([1.0, 2.0])
    optimizer = optim.SGD([w], lr=0.1, momentum=0.9)
    w.grad = leaf([1.0, 1.0])
    optimizer.step()
    saved = optimizer.state_dict()
    v = leaf([1.0, 2.0])
    other = optim.SGD([v], lr=0.1, momentum=0.9)
    other.load_state_dict(saved)
    assert other.state[v]["momentum_buffer"] is not optimizer.state[w]["momentum_buffer"]
    optimizer.step()  # changes the first optimizer's buffer in place
    np.testing.assert_array_equal(other.state[v]["momentum_buffer"].numpy(), [1.0, 1.0])


def test_load_state_dict_refuses_what_does_not_fit_and_keeps_its_own():
    w, b = leaf([1.0, 2.0]), leaf([3.0])
    optimizer = optim.Adam([{"params": [w]}, {"params": [b]}], lr=0.1)
    w.grad, b.grad = leaf([1.0, 1.0]), leaf([1.0])
    optimizer.step()
    good = optimizer.state_dict()
    before = optimizer.state_dict()
    one_group = dict(good, param_groups=[dict(good["param_groups"][0], params=[0, 1])])
    with pytest.raises(ValueError, match="^loaded state dict has a different number of "
                                         "parameter groups$"):
        optimizer.load_state_dict(one_group)
    sizes = dict(good, param_groups=[dict(good["param_groups"][0], params=[]),
                                     dict(good["param_groups"][1], params=[0, 1])])
    with pytest.raises(ValueError, match="^loaded state dict contains a parameter group that "
                                         "doesn't match the size of optimizer's group$"):
        optimizer.load_state_dict(sizes)
    wrong_shape = {"state": {0: good["state"][0], 1: dict(good["state"][0])},
                   "param_groups": [dict(good["param_groups"][0], lr=7.0),
                                    good["param_groups"][1]]}
    with pytest.raises(ValueError, match=r"'exp_avg' of parameter 1 has shape \(2,\) but the "
                                         r"parameter has shape \(1,\)"):
        optimizer.load_state_dict(wrong_shape)
    bad_lr = dict(good, param_groups=[dict(good["param_groups"][0], lr=-1.0),
                                      good["param_groups"][1]])
    with pytest.raises(ValueError, match="invalid learning rate"):
        optimizer.load_state_dict(bad_lr)
    after = optimizer.state_dict()
    assert after["param_groups"] == before["param_groups"]
    assert after["state"][1]["exp_avg"] is before["state"][1]["exp_avg"]


def test_the_state_dict_of_another_optimizer_is_refused():
    w = leaf([1.0, 2.0])
    sgd = optim.SGD([w], lr=0.1, momentum=0.9)
    w.grad = leaf([1.0, 1.0])
    sgd.step()
    adam = optim.Adam([leaf([1.0, 2.0])])
    with pytest.raises(ValueError, match=r"^loaded parameter group 0 lacks \['betas', 'eps'\]"):
        adam.load_state_dict(sgd.state_dict())
    saved = sgd.state_dict()
    saved["param_groups"][0].update(adam.defaults)  # groups that fit, state that does not
    with pytest.raises(ValueError, match=r"^loaded state of parameter 0 lacks \['step', "
                                         r"'exp_avg', 'exp_avg_sq'\]"):
        adam.load_state_dict(saved)
    assert adam.state == {} and "momentum" not in adam.param_groups[0]


def test_step_with_a_closure_recomputes_the_loss_under_grad_mode():
    w = leaf([3.0])
    optimizer = optim.SGD([w], lr=0.25)

    def closure():
        optimizer.zero_grad()
        loss = (w * w).sum()
        loss.backward()
        return loss

    with sorvek.no_grad():  # the closure still records
        loss = optimizer.step(closure)
    assert loss.item() == 9.0
    np.testing.assert_allclose(w.numpy(), [3.0 - 0.25 * 6.0])
    assert optimizer.step() is None
