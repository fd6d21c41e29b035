"""Emulator hygiene for every test: each starts on a fresh default emulated device (in the full
memory check), and one that leaves an emulator diagnostic or a sticky device error behind fails,
unless it is marked `emulator_error` because it provokes that error on purpose.

The device lane: a test that takes the `device` fixture runs once on the emulated device (`cpu`,
CPU tensors) and once on a GPU of compute capability 9.0 (`cuda`, marked `gpu`), which is skipped
with the reason when there is none."""

import pytest
import torch

from dapple_mla.testing import missing_hopper


def pytest_configure(config):
    config.addinivalue_line("markers", "gpu: the cuda lane of a test, run on a GPU of compute capability 9.0")
    config.addinivalue_line("markers", "sanitize: cases of the cuda lane that make sanitize runs under "
                                       "compute-sanitizer")


MISSING_HOPPER = missing_hopper()


@pytest.fixture(params=["cpu", pytest.param("cuda", marks=[
    pytest.mark.gpu, pytest.mark.skipif(MISSING_HOPPER is not None, reason=str(MISSING_HOPPER))])])
def device(request) -> torch.device:
    return torch.device(request.param)


def _emulated():
    try:
        from dapple_mla import emulated
    except OSError:
        return None
    return emulated


@pytest.fixture(autouse=True)
def clean_emulator(request):
    emulated = _emulated()
    if emulated is None:
        yield
        return
    emulated.clear()
    emulated.set_device()
    emulated.set_memory_check("full")
    yield
    diagnostic = emulated.last_diagnostic()
    error = emulated.synchronize()
    fault = getattr(torch.ops, emulated.EXT_NAMESPACE).take_device_fault("cpu")
    emulated.clear()
    emulated.set_device()
    emulated.set_memory_check("full")
    if (diagnostic or error) and request.node.get_closest_marker("emulator_error") is None:
        pytest.fail(f"emulated device error {error} during the test: {diagnostic or '(no diagnostic)'}")
    if fault:
        pytest.fail(f"a device fault the test left unraised: {fault}")
