"""Higher-order gradients and the autograd API: backward(create_graph=True) and
sorvek.autograd.grad differentiated again (every row of the operation table, a gradient penalty
and a Hessian-vector product of a small MLP, against finite differences in float64), the
semantics of autograd.grad, retain_grad and requires_grad_, and the reference cycle a created
graph forms with a leaf's gradient."""

import numpy as np
import pytest

import sorvek
from helpers import DEVICES, EMULATOR_LIBRARY, Emulator
from ops import BROADCAST, CONTIGUOUS, NO_DOUBLE_BACKWARD, OPS
from test_ops import operands, output_weights, seeded


def leaf(array, device):
    return sorvek.from_numpy(np.ascontiguousarray(array, dtype=np.float32), device, True)


def numeric_first_gradient(op, arrays, weights, grads, h=1e-4):
    """d/dx_i of sum(weights * reference(x)) for each i in grads, by central differences."""
    result = []
    for i in grads:
        g = np.zeros_like(arrays[i])
        for index in np.ndindex(arrays[i].shape):
            saved = arrays[i][index]
            arrays[i][index] = saved + h
            up = (np.asarray(op.reference(*arrays)) * weights).sum()
            arrays[i][index] = saved - h
            down = (np.asarray(op.reference(*arrays)) * weights).sum()
            arrays[i][index] = saved
            g[index] = (up - down) / (2 * h)
        result.append(g)
    return result


def numeric_hessian_vector(op, arrays, weights, directions, grads, h=1e-3):
    """The first gradient's central difference along `directions` (one per operand in grads):
    the Hessian of sum(weights * reference) times that direction."""
    def shifted(sign):
        moved = [a.copy() for a in arrays]
        for i, d in zip(grads, directions):
            moved[i] += sign * h * d
        return numeric_first_gradient(op, moved, weights, grads)

    return [(up - down) / (2 * h) for up, down in zip(shifted(1), shifted(-1))]


def double_backward_cases():
    for op in OPS:
        if op.differentiable and np.float32 in op.dtypes:
            yield pytest.param(op, CONTIGUOUS, id=op.name)
            if op.broadcast_shapes is not None:  # gradients summed back to an operand's shape
                yield pytest.param(op, BROADCAST, id=f"{op.name}-{BROADCAST}")


@pytest.mark.parametrize("op, layout", list(double_backward_cases()))
def test_second_derivative_of_every_operation(device, op, layout):
    arrays = operands(op, layout, np.float32)
    grads = list(op.grad_operands if op.grad_operands is not None else range(len(arrays)))
    tensors = [sorvek.from_numpy(a, device, i in grads) for i, a in enumerate(arrays)]
    inputs = [tensors[i] for i in grads]
    out = op.call(*tensors)
    # Constant output weights: this checks the derivatives with respect to the operands; a
    # gradient that itself carries a graph is the subject of the refusal test below.
    weights = sorvek.from_numpy(np.ascontiguousarray(output_weights(op, layout, out.shape),
                                                     dtype=np.float32), device)
    if op.name in NO_DOUBLE_BACKWARD:
        with pytest.raises(RuntimeError, match="double backward is not supported|second derivative"):
            first = sorvek.autograd.grad(out, inputs, weights, create_graph=True)
            total = sum(((g * 1.0).sum() for g in first[1:]), (first[0] * 1.0).sum())
            sorvek.autograd.grad(total, inputs, allow_unused=True)
        return
    first = sorvek.autograd.grad(out, inputs, weights, create_graph=True)
    directions = [seeded(op.name, "direction", str(i)).uniform(-1, 1, size=arrays[i].shape)
                  for i in grads]
    wide = [a.astype(np.float64) for a in arrays]
    expected = numeric_hessian_vector(op, wide, weights.numpy(), directions, grads)
    # The first gradient along the directions, differentiated again. Where it does not depend on
    # the operands at all (sums, views, linear maps) nothing is recorded and the Hessian is zero.
    terms = [(g * leaf(d, device)).sum() for g, d in zip(first, directions) if g.requires_grad]
    if not terms:
        for e in expected:
            np.testing.assert_allclose(e, 0, atol=1e-5)
        return
    total = terms[0]
    for term in terms[1:]:
        total = total + term
    second = sorvek.autograd.grad(total, inputs, allow_unused=True)
    for i, (got, e) in enumerate(zip(second, expected)):
        got = np.zeros_like(e) if got is None else got.numpy()
        np.testing.assert_allclose(got, e, rtol=2e-3, atol=2e-4,
                                   err_msg=f"second derivative, operand {grads[i]}")


# A small MLP: tanh(x @ w1 + b1) @ w2, its loss the mean squared error against y.
def mlp_values():
    rng = np.random.default_rng(7)
    return {"x": rng.normal(size=(4, 3)), "y": rng.normal(size=(4, 1)),
            "w1": rng.normal(size=(3, 5)) * 0.7, "b1": rng.normal(size=(5,)) * 0.3,
            "w2": rng.normal(size=(5, 1)) * 0.7}


def mlp_gradients_numpy(v):
    """The loss's gradients with respect to x and w1, in float64."""
    h = np.tanh(v["x"] @ v["w1"] + v["b1"])
    d_out = 2 * (h @ v["w2"] - v["y"]) / v["y"].size
    d_pre = (d_out @ v["w2"].T) * (1 - h * h)
    return d_pre @ v["w1"].T, v["x"].T @ d_pre


def mlp_loss(t):
    h = (t["x"] @ t["w1"] + t["b1"]).tanh()
    diff = h @ t["w2"] - t["y"]
    return (diff * diff).sum() * (1.0 / diff.size)


def central_difference(function, v, name, h=1e-5):
    g = np.zeros_like(v[name])
    for index in np.ndindex(g.shape):
        saved = v[name][index]
        v[name][index] = saved + h
        up = function(v)
        v[name][index] = saved - h
        down = function(v)
        v[name][index] = saved
        g[index] = (up - down) / (2 * h)
    return g


@pytest.mark.parametrize("through", ["backward", "autograd.grad"])
def test_gradient_penalty_of_an_mlp(device, through):
    """d/dw1 of |dL/dx|^2, the input-gradient penalty."""
    v = mlp_values()
    t = {name: leaf(a, device) for name, a in v.items()}
    loss = mlp_loss(t)
    if through == "backward":
        loss.backward(create_graph=True)
        grad_x = t["x"].grad
        for name in t:
            t[name].grad = None
    else:
        grad_x, = sorvek.autograd.grad(loss, t["x"], create_graph=True)
    penalty = (grad_x * grad_x).sum()
    penalty.backward()
    expected = central_difference(lambda a: (mlp_gradients_numpy(a)[0] ** 2).sum(), v, "w1")
    np.testing.assert_allclose(t["w1"].grad.numpy(), expected, rtol=1e-3, atol=1e-5)
    assert t["x"].grad is not None  # the penalty depends on x as well


def test_hessian_vector_product_of_an_mlp(device):
    v = mlp_values()
    t = {name: leaf(a, device) for name, a in v.items()}
    direction = np.random.default_rng(3).normal(size=v["w1"].shape)
    grad_w1, = sorvek.autograd.grad(mlp_loss(t), t["w1"], create_graph=True)
    hvp, = sorvek.autograd.grad((grad_w1 * leaf(direction, device)).sum(), t["w1"])
    expected = central_difference(
        lambda a: (mlp_gradients_numpy(a)[1] * direction).sum(), v, "w1")
    np.testing.assert_allclose(hvp.numpy(), expected, rtol=1e-3, atol=1e-5)
    assert all(t[name].grad is None for name in t)


def test_a_third_derivative(device):
    x = leaf([0.5, -1.0, 2.0], device)
    (g1,) = sorvek.autograd.grad((x * x * x * x).sum(), x, create_graph=True)
    (g2,) = sorvek.autograd.grad(g1.sum(), x, create_graph=True)
    (g3,) = sorvek.autograd.grad(g2.sum(), x)
    np.testing.assert_allclose(g3.numpy(), 24 * np.array([0.5, -1.0, 2.0]), rtol=1e-6)


def test_backward_without_create_graph_records_nothing(device):
    x = leaf([1.0, 2.0], device)
    (x * x).sum().backward()
    assert not x.grad.requires_grad and x.grad.is_leaf
    (g,) = sorvek.autograd.grad((x * x).sum(), x)
    assert not g.requires_grad


def test_create_graph_accumulates_into_an_existing_gradient(device):
    x = leaf([1.0, 3.0], device)
    (x * x).sum().backward()  # a plain gradient first: 2x
    (x * x * x).sum().backward(create_graph=True)  # then 3x^2, recorded
    assert x.grad.requires_grad
    np.testing.assert_allclose(x.grad.numpy(), [5.0, 33.0])
    (g,) = sorvek.autograd.grad(x.grad.sum(), x)
    np.testing.assert_allclose(g.numpy(), [6.0, 18.0])  # 6x; the plain part is a constant


class TestAutogradGrad:
    def test_leaves_every_grad_alone(self, device):
        x, w = leaf([1.0, 2.0], device), leaf([3.0, 4.0], device)
        w.grad = leaf([9.0, 9.0], device).detach()
        gx, gw = sorvek.autograd.grad((x * w).sum(), [x, w])
        np.testing.assert_allclose(gx.numpy(), [3.0, 4.0])
        np.testing.assert_allclose(gw.numpy(), [1.0, 2.0])
        assert x.grad is None
        np.testing.assert_allclose(w.grad.numpy(), [9.0, 9.0])

    def test_weights_several_outputs_and_reaches_a_computed_input(self, device):
        x = leaf([1.0, 2.0], device)
        y = x * x
        z = y * 3.0
        gy, gx = sorvek.autograd.grad([z, y.sum()], [y, x], [leaf([1.0, 2.0], device), None])
        np.testing.assert_allclose(gy.numpy(), [4.0, 7.0])  # 3 * weights + 1
        np.testing.assert_allclose(gx.numpy(), [8.0, 28.0])  # gy * 2x

    @pytest.mark.parametrize("call, error, message", [
        (lambda x, u: sorvek.autograd.grad((x * 2.0).sum(), [x, u]), RuntimeError,
         "appears to not have been used in the graph. Set allow_unused=True"),
        (lambda x, u: sorvek.autograd.grad((x * 2.0).sum(), x.detach()), RuntimeError,
         "One of the differentiated Tensors does not require grad"),
        (lambda x, u: sorvek.autograd.grad(x.detach().sum(), x), RuntimeError,
         "element 0 of tensors does not require grad"),
        (lambda x, u: sorvek.autograd.grad(x * 2.0, x), RuntimeError,
         "grad can be implicitly created only for scalar outputs"),
        (lambda x, u: sorvek.autograd.grad([x.sum(), x.sum()], x, [None]), RuntimeError,
         "grad_outputs has 1 entries but there are 2 outputs"),
        (lambda x, u: sorvek.autograd.grad(x.sum(), x, x.detach()), ValueError,
         r"grad_output has shape \(2,\) but the tensor has shape \(1,\)"),
        (lambda x, u: sorvek.autograd.grad(x.sum(), [x, 3]), TypeError, "inputs must hold"),
    ])
    def test_errors(self, device, call, error, message):
        x, unused = leaf([1.0, 2.0], device), leaf([5.0], device)
        with pytest.raises(error, match=message):
            call(x, unused)

    def test_allow_unused_gives_none(self, device):
        x, unused = leaf([1.0, 2.0], device), leaf([5.0], device)
        gx, gu = sorvek.autograd.grad((x * 2.0).sum(), [x, unused], allow_unused=True)
        np.testing.assert_allclose(gx.numpy(), [2.0, 2.0])
        assert gu is None

    @pytest.mark.parametrize("kwargs, second_call_works", [
        ({}, False),
        ({"retain_graph": True}, True),
        ({"create_graph": True}, True),  # create_graph keeps the graph by default
        ({"create_graph": True, "retain_graph": False}, False),
    ])
    def test_retain_graph_default(self, device, kwargs, second_call_works):
        x = leaf([1.0, 2.0], device)
        loss = (x * x).sum()
        sorvek.autograd.grad(loss, x, **kwargs)
        if second_call_works:
            (g,) = sorvek.autograd.grad(loss, x)
            np.testing.assert_allclose(g.numpy(), [2.0, 4.0])
        else:
            with pytest.raises(RuntimeError, match="backward through the graph a second time"):
                sorvek.autograd.grad(loss, x)

    def test_backward_create_graph_retains_the_graph(self, device):
        x = leaf([1.0, 2.0], device)
        loss = (x * x).sum()
        loss.backward(create_graph=True)
        x.grad = None
        loss.backward()
        np.testing.assert_allclose(x.grad.numpy(), [2.0, 4.0])

    def test_runs_only_the_part_of_the_graph_that_reaches_the_inputs(self, device):
        # q's product can no longer be differentiated, but lies off every path to x.
        x, p = leaf([1.0, 2.0], device), leaf([0.5, 3.0], device)
        q = p * 1.0
        loss = (x * x).sum() + (p * q).sum()
        with sorvek.no_grad():
            q.copy_(p)
        (gx,) = sorvek.autograd.grad(loss, x, create_graph=True)
        np.testing.assert_allclose(gx.numpy(), [2.0, 4.0])
        with pytest.raises(RuntimeError, match="modified by an inplace operation"):
            sorvek.autograd.grad(loss, p)


    def test_frees_only_the_part_of_the_graph_it_ran(self, device):
        x, w = leaf([1.0, 2.0], device), leaf([3.0, 4.0], device)
        h = w.sigmoid()
        (gx,) = sorvek.autograd.grad((x * h).sum(), x)
        np.testing.assert_allclose(gx.numpy(), 1 / (1 + np.exp(-np.array([3.0, 4.0]))),
                                   rtol=1e-6)
        h.sum().backward()  # h's history was not needed for x, so it is still there
        assert w.grad is not None


    @pytest.mark.parametrize("square, expected", [(True, None), (False, [3.0])])
    def test_a_slice_write_refuses_only_a_gradient_that_needs_its_recording(self, device, square,
                                                                           expected):
        # Its backward is linear in the gradient alone: without a graph in the gradient there is
        # nothing to record.
        x, w = leaf([1.0, 1.0, 1.0], device), leaf([2.0], device)
        y = x * 1.0
        y[0:1].copy_(w)
        loss = (y * y).sum() if square else (y * 3.0).sum()
        if expected is None:
            with pytest.raises(RuntimeError,
                               match="double backward is not supported for copy_slices"):
                sorvek.autograd.grad(loss, w, create_graph=True)
        else:
            (g,) = sorvek.autograd.grad(loss, w, create_graph=True)
            np.testing.assert_allclose(g.numpy(), expected)


class TestRetainGrad:
    def test_a_computed_tensor_keeps_its_gradient_and_accumulates(self, device):
        x = leaf([1.0, 2.0], device)
        y = x * 3.0
        y.retain_grad()
        assert y.retains_grad and not x.retains_grad
        loss = (y * y).sum()
        loss.backward(retain_graph=True)
        np.testing.assert_allclose(y.grad.numpy(), [6.0, 12.0])
        loss.backward()
        np.testing.assert_allclose(y.grad.numpy(), [12.0, 24.0])
        np.testing.assert_allclose(x.grad.numpy(), [36.0, 72.0])

    def test_without_it_a_computed_tensor_has_no_gradient(self, device):
        x = leaf([1.0, 2.0], device)
        y = x * 3.0
        (y * y).sum().backward()
        assert y.grad is None and not y.retains_grad

    def test_autograd_grad_does_not_fill_it(self, device):
        x = leaf([1.0, 2.0], device)
        y = x * 3.0
        y.retain_grad()
        sorvek.autograd.grad(y.sum(), x)
        assert y.grad is None

    def test_follows_an_in_place_write(self, device):
        x = leaf([1.0, 2.0], device)
        y = x * 3.0
        y.retain_grad()
        y.copy_(x * x)
        assert y.retains_grad
        (y * 2.0).sum().backward()
        np.testing.assert_allclose(y.grad.numpy(), [2.0, 2.0])
        np.testing.assert_allclose(x.grad.numpy(), [4.0, 8.0])

    def test_on_a_leaf_is_a_no_op_and_refused_without_requires_grad(self, device):
        x = leaf([1.0, 2.0], device)
        x.retain_grad()
        (x * 2.0).sum().backward()
        np.testing.assert_allclose(x.grad.numpy(), [2.0, 2.0])
        with pytest.raises(RuntimeError, match="can't retain_grad on Tensor that has "
                                               "requires_grad=False"):
            x.detach().retain_grad()


class TestRequiresGradInPlace:
    def test_sets_the_flag_and_returns_the_tensor(self, device):
        t = sorvek.from_numpy(np.ones(2, np.float32), device)
        assert t.requires_grad_() is t and t.requires_grad
        assert t.requires_grad_(False) is t and not t.requires_grad
        assert t.requires_grad_(requires_grad=True).requires_grad

    @pytest.mark.parametrize("make, message", [
        (lambda d: leaf([1.0], d) * 2.0, "only change requires_grad flags of leaf variables"),
        (lambda d: sorvek.from_numpy(np.ones(2, np.int64), d),
         "only Tensors of floating point dtype can require gradients"),
    ])
    def test_refusals(self, device, make, message):
        with pytest.raises(RuntimeError, match=message):
            make(device).requires_grad_()


def test_a_created_graph_in_a_gradient_is_freed_by_clearing_it(emulator):
    """x.grad = 2*x*w holds a graph over x: x -> grad -> graph -> x. Clearing the gradient breaks
    the cycle, and x's memory (and the graph's) goes with the last reference to x."""
    def live():
        sorvek.empty_cache()
        return Emulator(EMULATOR_LIBRARY).live_allocations()

    before = live()
    x = leaf(np.ones((64, 64)), "cuda")
    w = leaf(np.full((64, 64), 2.0), "cuda")
    (x * x * w).sum().backward(create_graph=True)
    assert x.grad.requires_grad
    del w
    with_cycle = live()
    x.grad = None
    assert live() < with_cycle
    del x
    assert live() == before


@pytest.mark.parametrize("function, derivative", [
    (lambda t: t.sigmoid(), lambda a: np.exp(-a) / (1 + np.exp(-a)) ** 2),
    (lambda t: t.tanh(), lambda a: 1 - np.tanh(a) ** 2),
    (lambda t: t.exp(), np.exp),
])
@pytest.mark.parametrize("into", ["whole", "slice"])
def test_a_copied_result_outlives_its_tensor(device, function, derivative, into):
    """The gradient of a result whose backward reads the result itself, copied into another
    tensor and then dropped: the copy's history keeps the values alive (they were read after
    release, giving garbage)."""
    a = np.array([0.5, -1.0, 2.0], np.float32)
    w = leaf(a, device)
    x = sorvek.from_numpy(np.zeros(3 if into == "whole" else 4, np.float32), device)
    (x if into == "whole" else x[1:]).copy_(function(w))
    junk = [sorvek.from_numpy(np.full(3, 100.0, np.float32), device) for _ in range(20)]
    (x * 1.0).sum().backward()
    np.testing.assert_allclose(w.grad.numpy(), derivative(a.astype(np.float64)), rtol=1e-5)
    del junk


@pytest.mark.skipif("cuda" not in DEVICES, reason="needs a GPU")
@pytest.mark.parametrize("stride, padding, dilation", [(1, 0, 1), (2, 1, 2), (3, 2, 1)])
def test_conv1d_second_derivatives_agree_between_devices(stride, padding, dilation):
    """The GPU convolution's recorded gradients against the host's columns-times-weights form."""
    rng = np.random.default_rng(stride * 10 + dilation)
    x, w = rng.normal(size=(2, 3, 9)), rng.normal(size=(4, 3, 3))
    results = []
    for device in ("cpu", "cuda"):
        tx, tw = leaf(x, device), leaf(w, device)
        y = sorvek.nn.functional.conv1d(tx, tw, stride=stride, padding=padding, dilation=dilation)
        loss = (y * y).sum()
        gx, gw = sorvek.autograd.grad(loss, [tx, tw], create_graph=True)
        results.append([g.numpy() for g in sorvek.autograd.grad((gx * gx).sum() + gw.sum(),
                                                                [tx, tw])])
    for on_host, on_gpu in zip(*results):
        np.testing.assert_allclose(on_gpu, on_host, rtol=1e-4, atol=1e-4)


def test_a_grad_output_that_requires_grad_is_stored_as_plain_values(device):
    """Only a pass that creates a graph puts one into a gradient."""
    x = leaf([1.0, 2.0], device)
    weights = leaf([3.0, 4.0], device)
    (x * 1.0).backward(weights)
    assert not x.grad.requires_grad and x.grad.is_leaf
    np.testing.assert_allclose(x.grad.numpy(), [3.0, 4.0])


@pytest.mark.parametrize("reduce", [lambda x: x.cumsum(1), lambda x: x.narrow(1, 0, 3)],
                         ids=["cumsum", "narrow"])
def test_a_kernel_gradient_that_would_drop_a_graph_is_refused(device, reduce):
    # The gradient reaching the reduction carries a graph (it is x itself, through the product);
    # a fused kernel would return it without one, a silently wrong second derivative.
    x = sorvek.from_numpy(np.arange(1.0, 7.0, dtype=np.float32).reshape(2, 3), device, True)
    z = (x * reduce(x)).sum()
    with pytest.raises(RuntimeError, match="^double backward is not supported for"):
        sorvek.autograd.grad(z, [x], create_graph=True)


@pytest.mark.parametrize("view", [lambda x: x.permute(1, 0).T, lambda x: x.unsqueeze(0)[0],
                                  lambda x: x[:1].expand(2, 3), lambda x: x.mean(1, keepdim=True),
                                  lambda x: x.sum((0, 1))],
                         ids=["permute", "unsqueeze", "expand", "mean", "sum"])
def test_view_gradients_keep_a_graph_they_are_given(device, view):
    # z = sum(x * v(x)): the gradient reaching the view is x itself, so the second derivative
    # runs through the view's backward.
    values = np.arange(1.0, 7.0, dtype=np.float32).reshape(2, 3)
    x = sorvek.from_numpy(values, device, True)
    (first,) = sorvek.autograd.grad((x * view(x)).sum(), [x], create_graph=True)
    (second,) = sorvek.autograd.grad(first.sum(), [x])
    h = 1e-3  # central differences of the first gradient's sum, in float64
    wide = values.astype(np.float64)

    def first_sum(v):
        t = sorvek.from_numpy(v.astype(np.float32), "cpu", True)
        (g,) = sorvek.autograd.grad((t * view(t)).sum(), [t])
        return float(g.sum().item())
    expected = np.zeros_like(wide)
    for index in np.ndindex(wide.shape):
        up, down = wide.copy(), wide.copy()
        up[index] += h
        down[index] -= h
        expected[index] = (first_sum(up) - first_sum(down)) / (2 * h)
    np.testing.assert_allclose(second.numpy(), expected, rtol=1e-2, atol=1e-2)
