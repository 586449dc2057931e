"""Utilities around training: `sorvek.utils.data`, datasets and batch loading."""

from . import data

__all__ = ["data"]
