"""Grad mode from Python: no_grad and enable_grad as blocks and decorators, set_grad_enabled."""

import threading

import pytest

import sorvek


def recorded():
    """Whether an operation on a tensor that requires grad records a graph now."""
    return (sorvek.ones(2, requires_grad=True) * 2.0).requires_grad


def test_no_grad_block_restores_the_mode_even_on_error():
    with sorvek.no_grad():
        assert not recorded() and not sorvek.is_grad_enabled()
        with sorvek.enable_grad():
            assert recorded()
        assert not recorded()
    assert recorded()
    with pytest.raises(KeyError):
        with sorvek.no_grad():
            raise KeyError("inside")
    assert sorvek.is_grad_enabled()


def test_decorators_switch_per_call():
    @sorvek.no_grad()
    def evaluate(x):
        """Docstring kept."""
        return x * 2.0, sorvek.is_grad_enabled()

    @sorvek.enable_grad()
    def train_step():
        return recorded()

    assert sorvek.is_grad_enabled()  # decorating switches nothing
    y, enabled = evaluate(sorvek.ones(2, requires_grad=True))
    assert not enabled and not y.requires_grad and sorvek.is_grad_enabled()
    assert evaluate.__doc__ == "Docstring kept."
    with sorvek.no_grad():
        assert train_step() and not sorvek.is_grad_enabled()


def test_set_grad_enabled_as_a_call_and_as_a_block():
    sorvek.set_grad_enabled(False)
    try:
        assert not recorded()
        with sorvek.set_grad_enabled(True):
            assert recorded()
        assert not sorvek.is_grad_enabled()
    finally:
        sorvek.set_grad_enabled(True)
    assert recorded()


# ---- per thread ------------------------------------------------------------------------------


def run_in_threads(*bodies, timeout=10.0):
    """Runs each body in its own thread; re-raises the first failure, fails a thread that hangs."""
    errors = []

    def guarded(body):
        try:
            body()
        except BaseException as error:  # reported to the test below
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(body,)) for body in bodies]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
        assert not t.is_alive(), "a thread did not finish in time"
    if errors:
        raise errors[0]


@pytest.mark.parametrize("shared_block", [False, True], ids=["own blocks", "one block object"])
def test_interleaved_no_grad_blocks_of_two_threads(shared_block):
    # A enters, B enters, A exits, B exits: each thread must find its own mode on exit, and
    # neither may switch the other's.
    block = sorvek.no_grad()
    order = [threading.Event() for _ in range(4)]
    seen = {}

    def thread_a():
        with (block if shared_block else sorvek.no_grad()):
            order[0].set()
            assert order[1].wait(5)
            seen["a inside"] = recorded()
        order[2].set()
        seen["a after"] = recorded()

    def thread_b():
        assert order[0].wait(5)
        with (block if shared_block else sorvek.no_grad()):
            order[1].set()
            assert order[2].wait(5)
            seen["b inside"] = recorded()
        seen["b after"] = recorded()

    run_in_threads(thread_a, thread_b)
    assert seen == {"a inside": False, "a after": True, "b inside": False, "b after": True}
    assert recorded()


def test_an_eval_thread_under_no_grad_does_not_stop_a_training_thread():
    evaluating, trained = threading.Event(), threading.Event()
    seen = {}

    def evaluation():
        with sorvek.no_grad():
            evaluating.set()
            assert trained.wait(5)
            seen["eval"] = recorded()

    def training():
        assert evaluating.wait(5)
        seen["train"] = recorded()
        with sorvek.set_grad_enabled(False):
            seen["train off"] = recorded()
        trained.set()

    run_in_threads(evaluation, training)
    assert seen == {"eval": False, "train": True, "train off": False}


def test_a_new_thread_starts_with_grad_mode_on():
    seen = []
    with sorvek.no_grad():
        run_in_threads(lambda: seen.append(sorvek.is_grad_enabled() and recorded()))
        assert not sorvek.is_grad_enabled()
    assert seen == [True]
