"""The worker threads of the emulated device: any number of them gives the same bits, the same
traffic and the same launches as one, and calls from several Python threads run side by side
without disturbing each other."""

from __future__ import annotations

import os
import threading

import pytest
import torch

from dapple_mla import emulated
from helpers import SHAPES, attention, make_inputs

MANY = max(3, min(8, len(os.sched_getaffinity(0))))


@pytest.fixture(autouse=True)
def default_threads():
    yield
    emulated.set_threads()


def bits(t: torch.Tensor) -> torch.Tensor:
    return t.reshape(-1).view(torch.uint8)


def traced_attention(name: str):
    """The attention table's shape `name`: its results and plan as bits (the plan's five meaningful
    columns), its traffic and its launches (without their arguments, which hold addresses)."""
    shape = SHAPES[name]
    inputs = make_inputs(shape)
    emulated.clear()
    emulated.reset_traffic()
    out, lse, metadata, num_splits = attention(shape, *inputs)
    launches = [{key: entry[key] for key in ("kernel", "grid", "block", "dynamic_smem")}
                for entry in emulated.launch_log()]
    return [bits(t) for t in (out, lse, metadata[:, :5], num_splits)], emulated.traffic(), launches


@pytest.mark.parametrize("name", ["b33_mixed_lengths", "long_keys_causal_h64",
                                  "h128_per_head_k_two_heads_k_fp16", "q4_causal_two_heads_k_strided",
                                  "160_partitions"])
def test_any_thread_count_gives_the_bits_of_one(name):
    emulated.set_threads(1)
    one = traced_attention(name)
    emulated.set_threads(MANY)
    many = traced_attention(name)
    assert all(torch.equal(a, b) for a, b in zip(one[0], many[0]))
    assert many[1] == one[1] and one[1][0] > 0
    assert many[2] == one[2]


def test_calls_from_several_python_threads_give_their_own_results():
    # Shapes planned for the same multiprocessor count: the device's properties are shared.
    names = ["b33_mixed_lengths", "q4_causal_two_heads_k_strided", "b1_len1", "h128_per_head_k_two_heads_k_fp16"]
    assert {SHAPES[name].sm_count for name in names} == {132}
    cases = {name: (SHAPES[name], make_inputs(SHAPES[name])) for name in names}
    alone = {name: [bits(t) for t in attention(shape, *inputs)[:2]] for name, (shape, inputs) in cases.items()}
    start = threading.Barrier(len(names))
    together, failures = {}, []

    def call(name):
        shape, inputs = cases[name]
        try:
            start.wait()
            together[name] = [bits(t) for t in attention(shape, *inputs)[:2]]
        except Exception as error:  # reported on the test's thread
            failures.append(f"{name}: {error!r}")

    threads = [threading.Thread(target=call, args=(name,)) for name in names]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
    for name in names:
        assert all(torch.equal(a, b) for a, b in zip(alone[name], together[name])), name


@pytest.mark.parametrize("bad", [0, -1, 1025, 2.0, True, "4"])
def test_thread_count_is_checked(bad):
    before = emulated.threads()
    with pytest.raises(ValueError, match="thread count must be an integer from 1 to 1024"):
        emulated.set_threads(bad)
    assert emulated.threads() == before


def test_thread_count_default_is_the_usable_cpus():
    emulated.set_threads(3)
    assert emulated.threads() == 3
    emulated.set_threads()
    assert emulated.threads() == int(os.environ.get("DAPPLE_EMU_THREADS", len(os.sched_getaffinity(0))))
