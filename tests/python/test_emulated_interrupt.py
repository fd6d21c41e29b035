"""Long emulated calls from a terminal: Ctrl-C raises KeyboardInterrupt within half a second and
leaves a usable device, and a call running past the progress delay shows its blocks on stderr,
but only on a terminal and only when not switched off. Each case runs in a child interpreter."""

from __future__ import annotations

import os
import pty
import select
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
import torch

import dapple_mla
from dapple_mla import emulated
from helpers import decoding_batch, plan

HERE = Path(__file__).resolve().parent


def step(seqlens, heads):
    """A decoding step to call: its inputs are made now."""
    q, k_cache, block_table, seqlens = decoding_batch(seqlens, 1, heads)
    metadata, num_splits = plan(q, k_cache, seqlens)
    return lambda: dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, num_splits)


def interrupted_child(threads):
    """In the child: a small step, then a long one that the parent interrupts, then the small one
    again, which must give the same bits on a device without error."""
    emulated.set_threads(threads)
    small, long = step([100], 16), step([6000] * 4, 128)
    before = small()
    print("calling", flush=True)
    try:
        long()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print(f"interrupted {time.monotonic()}", flush=True)
    after = small()
    same = all(torch.equal(a, b) for a, b in zip(before, after))
    print(f"same {same} error {emulated.synchronize()} diagnostic {emulated.last_diagnostic()!r}", flush=True)


def progress_child():
    """In the child: a step long enough for the progress line (the parent sets its delay)."""
    emulated.set_threads(1)
    step([1500] * 2, 128)()
    print("done", file=sys.stderr, flush=True)


def child_command(call):
    return [sys.executable, "-c", f"import {__name__} as t; t.{call}"]


def child_env(**extra):
    path = [str(HERE)] + [entry for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep) if entry]
    return dict(os.environ, OMP_NUM_THREADS="1", PYTHONPATH=os.pathsep.join(path), **extra)


def interrupt(threads):
    """Runs interrupted_child: the child's output lines after "calling", the seconds from the
    signal to the KeyboardInterrupt, its exit status and stderr."""
    child = subprocess.Popen(child_command(f"interrupted_child({threads})"), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=child_env())
    try:
        assert child.stdout.readline() == "calling\n"
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        outcome = child.stdout.readline().split()
        stdout, stderr = child.communicate(timeout=120)
    finally:
        child.kill()
    latency = float(outcome[1]) - sent if outcome[0] == "interrupted" else None
    return outcome[0], latency, stdout, child.returncode, stderr


def progress(on_terminal, delay):
    """Runs progress_child with DAPPLE_EMU_PROGRESS=delay; its stderr, on a pseudo-terminal or a pipe."""
    env = child_env(DAPPLE_EMU_PROGRESS=delay)
    if not on_terminal:
        return subprocess.run(child_command("progress_child()"), capture_output=True, text=True, env=env,
                              timeout=300).stderr
    main, secondary = pty.openpty()
    child = subprocess.Popen(child_command("progress_child()"), stdout=subprocess.DEVNULL, stderr=secondary,
                             env=env)
    os.close(secondary)
    seen = b""
    try:
        while b"done" not in seen:
            ready, _, _ = select.select([main], [], [], 300)
            assert ready, "the child went silent"
            seen += os.read(main, 4096)
        assert child.wait(timeout=60) == 0
    finally:
        child.kill()
        os.close(main)
    return seen.decode()


RUNS = {
    "interrupt 1 thread": (interrupt, 1),
    "interrupt 2 threads": (interrupt, 2),
    "progress": (progress, True, "0.2"),
    "progress off": (progress, True, "0"),
    "progress not on a terminal": (progress, False, "0.2"),
}


@pytest.fixture(scope="module")
def runs():
    """Every child at once (most of a child's time is importing torch)."""
    with ThreadPoolExecutor(max_workers=len(RUNS)) as pool:
        futures = {name: pool.submit(run[0], *run[1:]) for name, run in RUNS.items()}
        return {name: future.result() for name, future in futures.items()}


@pytest.mark.parametrize("name", ["interrupt 1 thread", "interrupt 2 threads"])
def test_ctrl_c_interrupts_a_long_call_and_the_device_stays_usable(runs, name):
    outcome, latency, stdout, status, stderr = runs[name]
    assert outcome == "interrupted", stderr
    assert latency < 0.5
    assert stdout == "same True error 0 diagnostic ''\n", stderr
    assert status == 0, stderr
    assert "emu:" not in stderr


def test_a_long_call_shows_its_progress_on_a_terminal(runs):
    err = runs["progress"]
    assert "\remu: dapple::dapple_fwd_splitkv_mla_kernel: " in err
    assert " of 132 blocks" in err
    # The line is cleared before anything else is written.
    assert err.rstrip().endswith("\r\x1b[Kdone")


@pytest.mark.parametrize("name", ["progress off", "progress not on a terminal"])
def test_no_progress_when_off_or_not_on_a_terminal(runs, name):
    assert "emu:" not in runs[name]
