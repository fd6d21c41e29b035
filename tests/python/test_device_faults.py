"""Mistakes inside an engine's tensors that only the kernels can see, made without validate as
engines run, one table over the entries: each raises DeviceFault with its message, in both memory
modes of the emulated device (in hardware-like memory, where a GPU reads and writes the bytes next
to a tensor without a fault, not one access may stray); the call's inputs are unchanged, the rows
the mistake affects are NaN in the caller's out=/lse= buffers and the others right (a writer's bad
token is not written, the others are), and the next good call is right."""

from __future__ import annotations

from typing import Callable, NamedTuple

import pytest
import torch

import dapple_mla
from dapple_mla import emulated
from dapple_mla.testing import paged_inputs
from helpers import sparse_inputs, varlen_inputs

DV = 512
SCALE = 0.07


class Entry(NamedTuple):
    make: Callable  # device -> the call's arguments and its output buffers ("out", "lse" or "k_cache")
    run: Callable  # arguments -> None: the call, into the buffers
    outputs: tuple[str, ...]


def decode_args(device, page_size=64, cache_format=None):
    """Two sequences of 70 and 130 keys and their plan; sequence 1's pages are its row of block_table."""
    q, k_cache, block_table, seqlens, k_scale = paged_inputs([70, 130], 1, 16, page_size=page_size,
                                                             cache_format=cache_format, spare_pages=0, device=device)
    return dict(q=q, k_cache=k_cache, block_table=block_table, cache_seqlens=seqlens, k_scale=k_scale,
                plan=dapple_mla.get_mla_metadata(seqlens, 16, 1), out=torch.zeros(2, 1, 16, DV, dtype=q.dtype,
                                                                                    device=device),
                lse=torch.zeros(2, 16, 1, device=device))


def decode(a):
    dapple_mla.mla_decode_with_kvcache(a["q"], a["k_cache"], a["block_table"], a["cache_seqlens"], DV, *a["plan"],
                                       softmax_scale=SCALE, k_scale=a["k_scale"], out=a["out"], lse=a["lse"])


def varlen_args(device):
    """Sequences of 1 and 2 query rows over 70 and 130 keys."""
    q, k_cache, block_table, seqlens, cu, _ = varlen_inputs([70, 130], [1, 2], device=device)
    return dict(q=q, k_cache=k_cache, block_table=block_table, cache_seqlens=seqlens, cu=cu,
                plan=dapple_mla.get_mla_metadata_varlen(seqlens, cu, 16, 1),
                out=torch.zeros(3, 16, DV, dtype=q.dtype, device=device), lse=torch.zeros(16, 3, device=device))


def varlen(a):
    dapple_mla.mla_decode_varlen(a["q"], a["k_cache"], a["block_table"], a["cache_seqlens"], a["cu"], 2, DV,
                                 *a["plan"], softmax_scale=SCALE, causal=True, out=a["out"], lse=a["lse"])


def sparse_args(device):
    """Two batches of two positions selecting 40 of the 144 slots of a packed cache in pages of 16."""
    inputs = sparse_inputs(2, 2, 16, 40, 16, "packed", device=device)
    return dict(q=inputs.q, k_cache=inputs.k_cache, indices=inputs.indices,
                out=torch.zeros(2, 2, 16, DV, dtype=inputs.q.dtype, device=device),
                lse=torch.zeros(2, 16, 2, device=device))


def sparse(a):
    dapple_mla.mla_decode_sparse(a["q"], a["k_cache"], a["indices"], DV, softmax_scale=SCALE, out=a["out"],
                                 lse=a["lse"])


def writer_args(device):
    """Four tokens for a packed cache of two pages of 16 rows."""
    gen = torch.Generator().manual_seed(0)
    kv = torch.randn(4, 576, generator=gen).to(torch.bfloat16).to(device)
    return dict(k_cache=torch.zeros(2, 16, 1, 656, dtype=torch.uint8, device=device),
                slot_mapping=torch.tensor([0, 5, 9, 7], dtype=torch.int32, device=device), latent=kv[:, :DV],
                rope=kv[:, DV:])


def writer(a):
    dapple_mla.write_kv_cache(a["k_cache"], a["slot_mapping"], a["latent"], a["rope"])


DECODE = Entry(decode_args, decode, ("out", "lse"))
ENTRIES = {
    "decode": DECODE,
    "decode, pages of 16": DECODE._replace(make=lambda device: decode_args(device, 16)),
    "decode, packed FP8": DECODE._replace(make=lambda device: decode_args(device, cache_format="packed")),
    "varlen": Entry(varlen_args, varlen, ("out", "lse")),
    "sparse": Entry(sparse_args, sparse, ("out", "lse")),
    "writer": Entry(writer_args, writer, ("k_cache",)),
}


def other_plan(a, lengths):
    a["plan"] = dapple_mla.get_mla_metadata(a["cache_seqlens"].new_tensor(lengths), 16, 1)


def longer_than_the_page_table(a):
    a["cache_seqlens"][1] = 64 * a["block_table"].shape[1] + 1
    a["plan"] = dapple_mla.get_mla_metadata(a["cache_seqlens"], 16, 1)


def sequence_1(a, clean):
    """Sequence 1's rows NaN, sequence 0's as in the clean call."""
    return (a["out"][1].isnan().all() and a["lse"][1].isnan().all() and torch.equal(a["out"][0], clean["out"][0])
            and torch.equal(a["lse"][0], clean["lse"][0]))


def every_row(a, clean):
    return a["out"].isnan().all() and a["lse"].isnan().all()


def position_1_0(a, clean):
    """Position (1, 0)'s rows NaN, the other positions' as in the clean call."""
    out, lse = a["out"], a["lse"]
    others = [(0, 0), (0, 1), (1, 1)]
    return (out[1, 0].isnan().all() and lse[1, :, 0].isnan().all()
            and all(torch.equal(out[b, s], clean["out"][b, s]) and torch.equal(lse[b, :, s], clean["lse"][b, :, s])
                    for b, s in others))


def token_2_not_written(a, clean):
    rows, want = a["k_cache"].view(-1, 656), clean["k_cache"].view(-1, 656)
    return (rows[9] == 0).all() and all(torch.equal(rows[s], want[s]) for s in (0, 5, 7))


CASES = {  # case: (entry, mistake, message start, what becomes of the outputs)
    "page past the cache": ("decode", lambda a: a["block_table"][1].__setitem__(1, a["k_cache"].shape[0]),
                            r"block_table\[1, 1\] = 5 is not a page of k_cache, which holds 5 pages", sequence_1),
    "page -2, pages of 16": ("decode, pages of 16", lambda a: a["block_table"][1].__setitem__(0, -2),
                             r"block_table\[1, 0\] = -2 is not a page of k_cache", sequence_1),
    "packed FP8, page past the cache": ("decode, packed FP8",
                                        lambda a: a["block_table"][1].__setitem__(1, a["k_cache"].shape[0]),
                                        r"block_table\[1, 1\] = 5 is not a page of k_cache", sequence_1),
    "lengths past the page table": ("decode", longer_than_the_page_table,
                                    r"cache_seqlens\[1\] = 193 needs 4 pages of 64 tokens, but block_table has 3 "
                                    r"columns", sequence_1),
    # Another batch layout's split counts: plausible wrong values before.
    "num_splits of another plan": ("decode", lambda a: a.__setitem__("plan", (a["plan"][0], dapple_mla.get_mla_metadata(
        a["cache_seqlens"].new_tensor([130, 70]), 16, 1)[1])), r"num_splits does not match tile_scheduler_metadata",
                                   every_row),
    "plan of other lengths": ("decode", lambda a: other_plan(a, [70, 200]),
                              r"tile_scheduler_metadata does not match cache_seqlens: the plan", every_row),
    "query offsets not from 0": ("varlen", lambda a: a["cu"].__setitem__(0, 1),
                                 r"tile_scheduler_metadata does not match cache_seqlens and cu_seqlens_q", every_row),
    "query offsets planned not from 0": ("varlen", lambda a: (a["cu"].__setitem__(0, 1), a.__setitem__(
        "plan", dapple_mla.get_mla_metadata_varlen(a["cache_seqlens"], a["cu"], 16, 1))),
                                         r"cu_seqlens_q\[0\] = 1 and cu_seqlens_q\[1\] = 1: cu_seqlens_q must start at "
                                         r"0", every_row),
    "index one past the cache": ("sparse", lambda a: a["indices"][1, 0].__setitem__(39, 144),
                                 r"indices holds 144 at entry 39 of query position 2", position_1_0),
    "index -2": ("sparse", lambda a: a["indices"][1, 0].__setitem__(7, -2), r"indices holds -2 at entry 7 of query "
                                                                            r"position 2", position_1_0),
    "writer slot one past the cache": ("writer", lambda a: a["slot_mapping"].__setitem__(2, 32),
                                       r"write_kv_cache: slot_mapping\[2\] = 32 is past the cache of 32 slots",
                                       token_2_not_written),
}


def fresh(entry, device):
    a = entry.make(device)
    if "plan" in a:
        a["plan"] = tuple(a["plan"])
    return a


@pytest.mark.parametrize("memory", ["full", "hardware"])
@pytest.mark.parametrize("name", CASES)
def test_a_wrong_value_inside_a_tensor_is_a_device_fault(name, memory, device):
    if memory == "hardware" and device.type == "cuda":
        pytest.skip("the memory mode is the emulated device's")
    entry_name, mistake, message, outcome = CASES[name]
    entry = ENTRIES[entry_name]
    clean = fresh(entry, device)
    entry.run(clean)
    a = fresh(entry, device)
    mistake(a)
    inputs = {k: v.clone() for k, v in a.items() if isinstance(v, torch.Tensor) and k not in entry.outputs}
    if device.type == "cpu":
        emulated.set_memory_check(memory)
    with pytest.raises(dapple_mla.DeviceFault, match="^" + message):
        entry.run(a)
        if device.type == "cuda":
            torch.cuda.synchronize(device)
        dapple_mla.check_device(device)
    if device.type == "cpu":
        assert (emulated.stray_accesses(), emulated.synchronize(), emulated.last_diagnostic()) == (0, 0, "")
    # NaN keys and queries compare by their bits.
    assert all(torch.equal(a[k].view(torch.uint8), v.view(torch.uint8)) for k, v in inputs.items())
    assert outcome(a, clean)
    # The next good call is right, on the device as it was.
    again = fresh(entry, device)
    entry.run(again)
    assert all(torch.equal(again[k], clean[k]) for k in entry.outputs)
    dapple_mla.check_device(device)
