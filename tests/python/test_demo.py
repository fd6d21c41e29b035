"""The demo decodes a small batch on the emulated device and exits 0 when its results are right."""

import subprocess
import sys


def test_demo_checks_a_small_step():
    run = subprocess.run([sys.executable, "-m", "dapple_mla.demo", "--small", "--device", "cpu"],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "scheduler plan" in run.stdout and "all results within tolerance" in run.stdout
