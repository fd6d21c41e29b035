"""The demo decodes a small batch on the emulated device, exits 0 when its results are right and 1
when they are not or when it is asked for a GPU it cannot use."""

import subprocess
import sys

import pytest
import torch

import dapple_mla
from dapple_mla import demo


def test_demo_checks_a_small_step():
    run = subprocess.run([sys.executable, "-m", "dapple_mla.demo", "--small", "--device", "cpu"],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "scheduler plan" in run.stdout and "all results within tolerance" in run.stdout


def test_demo_fails_on_a_wrong_result(monkeypatch, capsys):
    decode = dapple_mla.mla_decode_with_kvcache

    def off_by_a_little(*args, **kwargs):
        out, lse = decode(*args, **kwargs)
        return out, lse + 1e-3

    monkeypatch.setattr(dapple_mla, "mla_decode_with_kvcache", off_by_a_little)
    monkeypatch.setattr(sys, "argv", ["demo", "--small", "--device", "cpu"])
    assert demo.main() == 1
    assert "WRONG" in capsys.readouterr().out


def test_demo_on_cuda_without_a_hopper_gpu_says_so_in_one_line():
    if torch.cuda.is_available() and torch.cuda.get_device_capability() == (9, 0):
        pytest.skip("a Hopper GPU is present: --device cuda runs")
    run = subprocess.run([sys.executable, "-m", "dapple_mla.demo", "--device", "cuda"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 1
    assert run.stdout == ""
    assert run.stderr.count("\n") == 1 and "compute capability 9.0" in run.stderr and "--device cpu" in run.stderr
