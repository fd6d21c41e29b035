"""Mistakes inside an engine's tensors that only the kernels can see, made without validate as
engines run: each raises DeviceFault with its message, in both memory modes of the emulated device
(in hardware-like memory, where a GPU reads and writes the bytes next to a tensor without a
fault, not one access may stray); the call's inputs are unchanged, the rows the mistake affects are
NaN in the caller's out=/lse= buffers, the other rows right, and the next good call is right."""

from __future__ import annotations

import pytest
import torch

import dapple_mla
from dapple_mla import emulated
from dapple_mla.testing import paged_inputs

DV = 512
SCALE = 0.07


def paged(page_size=64, cache_format=None):
    """Two sequences of 70 and 130 keys and their plan; sequence 1's pages are its row of block_table."""
    inputs = paged_inputs([70, 130], 1, 16, page_size=page_size, cache_format=cache_format, spare_pages=0)
    q, k_cache, block_table, seqlens, k_scale = inputs
    return dict(q=q, k_cache=k_cache, block_table=block_table, cache_seqlens=seqlens, k_scale=k_scale,
                plan=dapple_mla.get_mla_metadata(seqlens, 16, 1))


def decode(a, out, lse):
    dapple_mla.mla_decode_with_kvcache(a["q"], a["k_cache"], a["block_table"], a["cache_seqlens"], DV, *a["plan"],
                                       softmax_scale=SCALE, k_scale=a["k_scale"], out=out, lse=lse)


def page_past_the_cache(a):
    a["block_table"][1, 1] = a["k_cache"].shape[0]


def page_below_zero(a):
    a["block_table"][1, 0] = -2


def num_splits_of_another_plan(a):
    # The silent case of plausible wrong values before: another batch layout's split counts.
    a["plan"] = (a["plan"][0], dapple_mla.get_mla_metadata(a["cache_seqlens"].new_tensor([130, 70]), 16, 1)[1])


def plan_of_other_lengths(a):
    a["plan"] = dapple_mla.get_mla_metadata(a["cache_seqlens"].new_tensor([70, 200]), 16, 1)


def lengths_past_the_page_table(a):
    a["cache_seqlens"][1] = 64 * a["block_table"].shape[1] + 1
    a["plan"] = dapple_mla.get_mla_metadata(a["cache_seqlens"], 16, 1)


CASES = {  # case: (inputs, mistake, message start, rows of sequence 1 only)
    "page past the cache": (paged, page_past_the_cache, r"block_table\[1, 1\] = 5 is not a page of k_cache", True),
    "page -2, pages of 16": (lambda: paged(16), page_below_zero, r"block_table\[1, 0\] = -2 is not a page", True),
    "packed FP8, page past the cache": (lambda: paged(cache_format="packed"), page_past_the_cache,
                                        r"block_table\[1, 1\] = 5 is not a page of k_cache", True),
    "num_splits of another plan": (paged, num_splits_of_another_plan,
                                   r"num_splits does not match tile_scheduler_metadata", False),
    "plan of other lengths": (paged, plan_of_other_lengths, r"tile_scheduler_metadata does not match cache_seqlens",
                              False),
    "lengths past the page table": (paged, lengths_past_the_page_table,
                                    r"cache_seqlens\[1\] = 193 needs 4 pages of 64 tokens, but block_table has 3 "
                                    r"columns", True),
}


@pytest.mark.parametrize("memory", ["full", "hardware"])
@pytest.mark.parametrize("name", CASES)
def test_a_wrong_value_inside_a_tensor_is_a_device_fault(name, memory, device):
    make, mistake, message, one_sequence = CASES[name]
    a = make()
    a = {k: v.to(device) if isinstance(v, torch.Tensor) else v for k, v in a.items()}
    a["plan"] = tuple(t.to(device) for t in a["plan"])
    clean_out = torch.empty(2, 1, 16, DV, dtype=a["q"].dtype, device=device)
    clean_lse = torch.empty(2, 16, 1, device=device)
    decode(a, clean_out, clean_lse)
    mistake(a)
    inputs = {k: v.clone() for k, v in a.items() if isinstance(v, torch.Tensor)}
    out, lse = torch.zeros_like(clean_out), torch.zeros_like(clean_lse)
    if device.type == "cpu":
        emulated.set_memory_check(memory)
    elif memory == "hardware":
        pytest.skip("the memory mode is the emulated device's")
    with pytest.raises(dapple_mla.DeviceFault, match="^" + message):
        decode(a, out, lse)
        if device.type == "cuda":
            torch.cuda.synchronize(device)
        dapple_mla.check_device(device)
    if device.type == "cpu":
        assert (emulated.stray_accesses(), emulated.synchronize(), emulated.last_diagnostic()) == (0, 0, "")
    assert all(torch.equal(v.view(torch.uint8), inputs[k].view(torch.uint8))  # NaN keys compare by their bits
               for k, v in a.items() if isinstance(v, torch.Tensor))
    nan_rows = [1] if one_sequence else [0, 1]
    assert out[nan_rows].isnan().all() and lse[nan_rows].isnan().all()
    if one_sequence:
        assert torch.equal(out[0], clean_out[0]) and torch.equal(lse[0], clean_lse[0])
    # The next good call is right, with the device as it was.
    good = make()
    good = {k: v.to(device) if isinstance(v, torch.Tensor) else v for k, v in good.items()}
    good["plan"] = tuple(t.to(device) for t in good["plan"])
    decode(good, out, lse)
    assert torch.equal(out, clean_out) and torch.equal(lse, clean_lse)
    dapple_mla.check_device(device)
