"""Emulator hygiene for every test: each starts on a fresh default emulated device, and one that
leaves an emulator diagnostic or a sticky device error behind fails, unless it is marked
`emulator_error` because it provokes that error on purpose."""

import pytest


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
    yield
    diagnostic = emulated.last_diagnostic()
    error = emulated.synchronize()
    emulated.clear()
    emulated.set_device()
    if (diagnostic or error) and request.node.get_closest_marker("emulator_error") is None:
        pytest.fail(f"emulated device error {error} during the test: {diagnostic or '(no diagnostic)'}")
