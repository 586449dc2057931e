"""Grad mode from Python: no_grad and enable_grad as blocks and decorators, set_grad_enabled."""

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
