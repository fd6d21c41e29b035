"""The self-test on the emulated device: a child process whose exit code and JSON report say that
every row passed; a wrong result fails its row and the exit code."""

import json
import subprocess
import sys

import torch

import dapple_mla
from dapple_mla import selftest


def test_selftest_passes_on_the_emulated_device():
    run = subprocess.run([sys.executable, "-m", "dapple_mla.selftest", "--device", "cpu", "--json"],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
    report = json.loads(run.stdout)
    assert report["passed"] and "emulated Hopper" in report["device"] and dapple_mla.__version__ in report["library"]
    rows = report["rows"]
    assert [row["name"] for row in rows] == [row.name for row in selftest.ROWS]
    assert all(row["passed"] and row["error"] is None for row in rows)
    assert {row["cache"] for row in rows} >= {"bfloat16", "float16", "fp8 packed", "fp8 per-tensor"}
    assert any(row["causal"] for row in rows) and any(row["splits"] > row["batch"] for row in rows)


def test_a_wrong_row_fails_the_selftest(monkeypatch, capsys):
    decode = dapple_mla.mla_decode_with_kvcache

    def wrong_for_fp16(q, *args, **kwargs):
        out, lse = decode(q, *args, **kwargs)
        return out, lse + 1e-3 * (q.dtype == torch.float16)

    monkeypatch.setattr(dapple_mla, "mla_decode_with_kvcache", wrong_for_fp16)
    monkeypatch.setattr(selftest, "ROWS", [selftest.Row("right", (70,), 1, 16),
                                           selftest.Row("wrong", (70,), 1, 16, dtype=torch.float16)])
    assert selftest.main(["--device", "cpu"]) == 1
    lines = capsys.readouterr().out.splitlines()
    assert [line.split()[0] for line in lines[4:-1] if line.endswith("FAILED")] == ["wrong"]
    assert lines[-1] == "1 of 2 rows pass: FAILED"
