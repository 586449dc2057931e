"""Fixtures shared by the tests: the devices of this build and the GPU emulator."""

import pytest

from helpers import DEVICES, EMULATOR_LIBRARY, Emulator


@pytest.fixture
def emulator():
    if not EMULATOR_LIBRARY.exists():
        pytest.skip("needs the emulated GPU build")
    emu = Emulator(EMULATOR_LIBRARY)
    yield emu
    emu.clear()


@pytest.fixture(params=DEVICES)
def device(request):
    return request.param
