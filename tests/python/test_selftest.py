"""The self-test on the emulated device: a child process whose exit code and JSON report say that
every row passed; a wrong result fails its row and the exit code, and so do a cache writer that
writes wrong bytes, a decode that ignores its out=/lse= buffers, a wrong sparse step and a bad page
that raises no DeviceFault."""

import json
import subprocess
import sys

import pytest
import torch

import dapple_mla
from dapple_mla import selftest
from dapple_mla.selftest import BUFFERS, DECODE, FAULT, SPARSE, VARLEN, WRITE, Row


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
    assert {row["entry"] for row in rows} == {DECODE, WRITE, BUFFERS, VARLEN, SPARSE, FAULT}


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


def negated_latent(write):
    return lambda k_cache, slot_mapping, latent, rope, **kwargs: write(k_cache, slot_mapping, -latent, rope, **kwargs)


def ignoring_buffers(decode):
    return lambda *args, out=None, lse=None, **kwargs: decode(*args, **kwargs)


def silent_faults(decode):
    def silent(*args, **kwargs):
        try:
            return decode(*args, **kwargs)
        except dapple_mla.DeviceFault:
            return None
    return silent


def shifted_lse(decode):
    def wrong(*args, **kwargs):
        out, lse = decode(*args, **kwargs)
        return out, lse + 1e-3
    return wrong


@pytest.mark.parametrize("entry, wrong, row, error", [
    ("write_kv_cache", negated_latent, Row("written", (70, 3), 1, 16, cache_format="per_tensor", entry=WRITE),
     "the rows write_kv_cache wrote differ from the expected bytes"),
    ("mla_decode_with_kvcache", ignoring_buffers, Row("buffers", (70,), 1, 16, entry=BUFFERS),
     "out= and lse= are not the results of the call without them"),
    ("mla_decode_sparse", shifted_lse, Row("sparse", (70, 200), 2, 16, entry=SPARSE, topk=64), None),
    ("mla_decode_with_kvcache", silent_faults, Row("fault", (70, 130), 1, 16, entry=FAULT),
     "a page past the cache raised no DeviceFault"),
])
def test_a_wrong_entry_fails_its_row(monkeypatch, entry, wrong, row, error):
    monkeypatch.setattr(dapple_mla, entry, wrong(getattr(dapple_mla, entry)))
    result = selftest.run_row(row, torch.device("cpu"))
    assert not result["passed"] and result["error"] == error
