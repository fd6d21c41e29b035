"""The emulated device's properties: it reports only what a GPU may report, and a refused choice
leaves the device as it was."""

from __future__ import annotations

import re

import pytest

from dapple_mla import emulated


@pytest.mark.parametrize("args, error, text", [
    ((9, 0, 0), ValueError, "sm_count must be a multiprocessor count of at least 1, not 0"),
    ((9, 0, -132), ValueError, "sm_count must be a multiprocessor count of at least 1, not -132"),
    ((9, 1, 132), ValueError, "unknown compute capability 9.1; the emulated device reports one of the GPUs the "
                              "library's CUDA toolkit compiles for: 7.5, 8.0, 8.6, 8.7, 8.8, 8.9, 9.0, 10.0, 10.3, "
                              "11.0, 12.0, 12.1"),
    ((6, 1, 132), ValueError, "unknown compute capability 6.1"),
    ((0, 0, 132), ValueError, "unknown compute capability 0.0"),
    ((9.0, 0, 132), TypeError, "major must be an int, not float"),
    ((9, 0, True), TypeError, "sm_count must be an int, not bool"),
])
def test_set_device_refuses_what_no_gpu_reports(args, error, text):
    emulated.set_device(9, 0, 7)
    with pytest.raises(error, match=re.escape(text)):
        emulated.set_device(*args)
    assert emulated.device_properties() == {"major": 9, "minor": 0, "sm_count": 7}


def test_one_multiprocessor_and_a_capability_the_kernels_refuse_can_be_chosen():
    emulated.set_device(12, 1, 1)
    assert emulated.device_properties() == {"major": 12, "minor": 1, "sm_count": 1}
