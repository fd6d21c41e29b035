"""The attention kernels check their plan rows against the lengths on the device: a plan made for
other lengths, or changed since, traps with a diagnostic that names the plan and the lengths, in
every mode the host check misses (another lengths tensor, torch.inference_mode, torch.compile),
for bf16 and FP8 caches alike; the same lengths in another tensor pass. On the cuda lane each
trapping case runs in a child interpreter, as a trap ends a GPU's context for its process; there the
trap is the launch failure at the next synchronising call (the emulator's diagnostic is cpu-only)."""

import re

import pytest
import torch

import dapple_mla
from dapple_mla import emulated
from helpers import decoding_batch, error_in_child, plan, raise_device_error

PLAN_TRAP = re.compile(
    r"^emulated device error cudaErrorLaunchFailure \(unspecified launch failure\): trap \(.*kernel/plan\.h:\d+\): "
    r"tile_scheduler_metadata does not match cache_seqlens: the plan was made for other lengths or changed since; "
    r"call get_mla_metadata again after changing the lengths \(block \(\d+,\d+,\d+\), thread \d+\)$")


def step(q, k_cache, block_table, seqlens, metadata, splits, k_scale=None):
    return dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits,
                                              causal=True, k_scale=k_scale)


def batch(device):
    """Room for 256 keys per sequence; sequence 0 holds 200 of them."""
    return decoding_batch([200, 256], 1, 16, device=device)


def assert_plan_trap(device, function, *args):
    """`function(device, *args)` traps on the plan check."""
    if device.type == "cuda":
        output = error_in_child(function, device, *args)
        assert "unspecified launch failure" in output, output
        return
    with pytest.raises(RuntimeError) as error:
        function(device, *args)
    assert PLAN_TRAP.match(str(error.value)), str(error.value)
    assert emulated.last_diagnostic() in str(error.value)
    emulated.clear()


def other_lengths(q, k_cache, block_table, seqlens):
    """The plan of 150 keys for sequence 0, from another tensor; the step has 200."""
    step(q, k_cache, block_table, seqlens, *plan(q, k_cache, seqlens.new_tensor([150, 256])))


def stale_under_inference_mode(q, k_cache, block_table, seqlens):
    with torch.inference_mode():
        seqlens = seqlens.clone()
        metadata, splits = plan(q, k_cache, seqlens)
        step(q, k_cache, block_table, seqlens, metadata, splits)
        seqlens -= 50  # in place; inference tensors carry no version counter
        step(q, k_cache, block_table, seqlens, metadata, splits)


def stale_compiled(q, k_cache, block_table, seqlens):
    torch._dynamo.reset()
    compiled = torch.compile(step, fullgraph=True)
    metadata, splits = plan(q, k_cache, seqlens)
    compiled(q, k_cache, block_table, seqlens, metadata, splits)
    seqlens -= 50
    compiled(q, k_cache, block_table, seqlens, metadata, splits)
    # Compiled code reports a kernel fault at the next synchronising call, as on a GPU.
    raise_device_error(q.device)


def fp8_other_lengths(q, k_cache, block_table, seqlens):
    packed = dapple_mla.quantize_kv_cache(k_cache)
    step(q, packed, block_table, seqlens, *plan(q, k_cache, seqlens.new_tensor([150, 256])))


def fp8_per_tensor_stale_under_inference_mode(q, k_cache, block_table, seqlens):
    codes, k_scale = dapple_mla.quantize_kv_cache(k_cache, layout="per_tensor")
    with torch.inference_mode():
        seqlens = seqlens.clone()
        metadata, splits = plan(q, k_cache, seqlens)
        seqlens[0] = 150
        step(q, codes, block_table, seqlens, metadata, splits, k_scale)


STALE_CASES = {case.__name__: case for case in [other_lengths, stale_under_inference_mode, stale_compiled,
                                                fp8_other_lengths, fp8_per_tensor_stale_under_inference_mode]}


def run_stale_case(device, name):
    STALE_CASES[name](*batch(device))


@pytest.mark.parametrize("name", STALE_CASES)
def test_plan_of_other_lengths_traps(name, device):
    assert_plan_trap(device, run_stale_case, name)
    # The device works again after clear() (a GPU: in this process, which saw no fault): a plan of
    # the lengths gives finite results.
    q, k_cache, block_table, seqlens = batch(device)
    results = step(q, k_cache, block_table, seqlens, *plan(q, k_cache, seqlens))
    assert torch.isfinite(results[0]).all() and torch.isfinite(results[1]).all()


def step_with_edited_row(device, row, element):
    """The step with element `element` of plan row `row` changed to another valid-looking value."""
    q, k_cache, block_table, seqlens = batch(device)
    metadata, splits = plan(q, k_cache, seqlens)
    start_seq = int(metadata[row, 0])
    metadata[row, element] += 1 if element != 0 or start_seq == 0 else -start_seq
    step(q, k_cache, block_table, seqlens, metadata, splits)


@pytest.mark.parametrize("row", [0, -1], ids=["a row with work", "a row without work"])
def test_every_edited_element_of_a_row_is_caught(row, device):
    q, k_cache, _, seqlens = batch(device)
    assert (int(plan(q, k_cache, seqlens)[0][row, 0]) < len(seqlens)) == (row == 0)
    for element in range(8):
        assert_plan_trap(device, step_with_edited_row, row, element)


def test_same_lengths_in_another_tensor_pass(device):
    q, k_cache, block_table, seqlens = batch(device)
    metadata, splits = plan(q, k_cache, seqlens.clone())
    with torch.inference_mode():
        copy = seqlens.clone()
        results = step(q, k_cache, block_table, copy, metadata, splits)
    want = step(q, k_cache, block_table, seqlens, *plan(q, k_cache, seqlens))
    assert all(torch.equal(a, b) for a, b in zip(results, want))
