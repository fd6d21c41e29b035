"""The schedules of the emulated device's warps (`emulated.set_schedule`, DAPPLE_EMU_SCHEDULE)."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from dapple_mla import emulated


@pytest.fixture(autouse=True)
def restore_schedule():
    before = emulated.schedule()
    yield
    emulated.set_schedule(*before)


def test_set_schedule_refuses_what_it_cannot_run():
    before = emulated.schedule()
    for args, message in [(("sorted", 0), "policy must be one of 'fixed', 'random', 'lagging', not 'sorted'"),
                          (("random", -1), "seed must be an integer from 0 to 2\\*\\*64 - 1, not -1"),
                          (("lagging", 2**64), "seed must be an integer from 0 to 2\\*\\*64 - 1"),
                          (("random", 1.0), "seed must be an integer"),
                          (("fixed", 3), "the fixed schedule takes no seed, got 3")]:
        with pytest.raises(ValueError, match=message):
            emulated.set_schedule(*args)
    assert emulated.schedule() == before
    emulated.set_schedule("lagging", 2**64 - 1)
    assert emulated.schedule() == ("lagging", 2**64 - 1)


def test_environment_chooses_the_schedule_at_start_up():
    cases = {"random:5": ("random", 5), "lagging:18446744073709551615": ("lagging", 2**64 - 1),
             "random:-5": ("fixed", 0), "lagging": ("fixed", 0)}
    code = "from dapple_mla import emulated; print(*emulated.schedule())"
    children = {value: subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=dict(os.environ, DAPPLE_EMU_SCHEDULE=value))
                for value in cases}
    for value, child in children.items():
        out, err = child.communicate(timeout=300)
        assert child.returncode == 0, err
        policy, seed = out.split()
        assert (policy, int(seed)) == cases[value]
        if policy == "fixed":
            assert f"emu: DAPPLE_EMU_SCHEDULE={value} is not fixed, random:SEED or lagging:SEED; ignored" in err
