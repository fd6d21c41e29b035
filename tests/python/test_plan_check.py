"""The attention kernels check their plan rows against the lengths on the device: a plan made for
other lengths, or changed since, is a device fault that names the plan and the lengths, in every
mode (another lengths tensor, torch.inference_mode, torch.compile), for bf16 and FP8 caches
alike, and the device stays usable; the same lengths in another tensor pass."""

import pytest
import torch

import dapple_mla
from helpers import decoding_batch, plan

PLAN_FAULT = (r"^tile_scheduler_metadata does not match cache_seqlens: the plan was made for other lengths or changed "
              r"since; call get_mla_metadata again after changing the lengths \(row \d+ of \d+, batch_size 2\)")


def step(q, k_cache, block_table, seqlens, metadata, splits, k_scale=None):
    return dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits,
                                              causal=True, k_scale=k_scale)


def batch(device):
    """Room for 256 keys per sequence; sequence 0 holds 200 of them."""
    return decoding_batch([200, 256], 1, 16, device=device)


def assert_plan_fault(device, function, *args):
    """`function(device, *args)` faults on the plan check: raised right after the call on the
    emulated device, by check_device after the work on a GPU (and after a compiled call)."""
    with pytest.raises(dapple_mla.DeviceFault, match=PLAN_FAULT):
        function(device, *args)
        if device.type == "cuda":
            torch.cuda.synchronize(device)
        dapple_mla.check_device(device)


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
def test_plan_of_other_lengths_faults(name, device):
    assert_plan_fault(device, run_stale_case, name)
    # The device works on: a plan of the lengths gives finite results.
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
        assert_plan_fault(device, step_with_edited_row, row, element)


def test_same_lengths_in_another_tensor_pass(device):
    q, k_cache, block_table, seqlens = batch(device)
    metadata, splits = plan(q, k_cache, seqlens.clone())
    with torch.inference_mode():
        copy = seqlens.clone()
        results = step(q, k_cache, block_table, copy, metadata, splits)
    want = step(q, k_cache, block_table, seqlens, *plan(q, k_cache, seqlens))
    assert all(torch.equal(a, b) for a, b in zip(results, want))
