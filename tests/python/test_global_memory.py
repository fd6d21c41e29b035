"""Global memory of the attention call on the emulated device: the bytes each tensor the kernels
are given is read and written, as the emulator counts them per buffer, against what the problem
needs; results that do not depend on the order the blocks of a launch run in; and the memory
checks, full (an access outside the tensors is a device error) and hardware (it passes, counted)."""

from __future__ import annotations

import math
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest
import torch

import dapple_mla
import dapple_mla.emulated as emulated
from helpers import attention, check_against_reference, D, decoding_batch, DV, make_inputs, plan, Shape, SHAPES

ops = emulated.ops

# Every 64-row query tile of these shapes holds the last query position, so it needs every key.
TRAFFIC = {
    "one_page": Shape((64,), 1, 16, sm_count=1),
    "page_edges_split": Shape((1, 63, 65, 129, 0), 1, 16),
    "two_positions_causal": Shape((300, 70), 2, 16, causal=True, sm_count=20),
    "two_tiles_two_heads_k_fp16": Shape((200, 1000), 1, 256, num_heads_k=2, dtype=torch.float16, sm_count=40),
}


@pytest.mark.parametrize("name", TRAFFIC)
def test_each_tensor_is_read_and_written_as_the_problem_needs(name):
    """The key cache: every key of a sequence once per query tile, no row past its end and no
    key block twice across the splits; the query once per work item; the partial results of the
    split rows written once and read back once; the outputs once; the inputs never written."""
    shape = TRAFFIC[name]
    q, kcache, block_table, seqlens_k = make_inputs(shape)
    emulated.set_device(9, 0, shape.sm_count)
    rows = shape.seqlen_q * shape.num_heads // shape.num_heads_k
    metadata, num_splits = ops.get_mla_metadata(seqlens_k, rows, shape.num_heads_k)
    emulated.reset_traffic()
    ops.mha_fwd_kvcache_mla(q, kcache, None, DV, seqlens_k, block_table, 0.05, shape.causal, metadata, num_splits)
    assert emulated.synchronize() == 0, emulated.last_diagnostic()
    traffic = emulated.traffic_by_buffer()

    lengths = seqlens_k.tolist()
    splits = (num_splits[1:] - num_splits[:-1]).tolist()
    assert max(splits) > 1 or name == "one_page"
    heads_rows = shape.num_heads_k * rows
    split_rows = heads_rows * sum(s for s in splits if s > 1)
    tiles = math.ceil(rows / 64)
    element = q.element_size()
    assert traffic["kcache"] == (tiles * shape.num_heads_k * sum(lengths) * D * element, 0)
    assert traffic["q"] == (heads_rows * D * element * sum(s for s, n in zip(splits, lengths) if n > 0), 0)
    assert traffic["o_accum"] == (split_rows * DV * 4, split_rows * DV * 4)
    assert traffic["softmax_lse_accum"] == (split_rows * 4, split_rows * 4)
    assert traffic["out"] == (0, len(lengths) * heads_rows * DV * element)
    assert traffic["softmax_lse"] == (0, len(lengths) * heads_rows * 4)
    # The fault record: the combine blocks read its call-wide flag; nothing found, nothing written.
    assert traffic["fault_record"] == (0, 0) and traffic["fault_state"][1] == 0
    read_only = ["seqlens_k", "block_table", "tile_scheduler_metadata", "num_splits"]
    assert set(traffic) == {"kcache", "q", "o_accum", "softmax_lse_accum", "out", "softmax_lse", "fault_state",
                            "fault_record", *read_only}
    assert all(traffic[name][1] == 0 for name in read_only)
    assert emulated.traffic() == tuple(sum(counts[i] for counts in traffic.values()) for i in (0, 1))


@pytest.fixture
def block_order():
    yield emulated.set_block_order_seed
    emulated.set_block_order_seed(0)


@pytest.mark.parametrize("name", ["b3_page_edges_causal_fp16", "b33_mixed_lengths", "q4_causal_two_heads_k_strided",
                                  "160_partitions"])
def test_shuffled_blocks_give_the_same_bits(name, block_order):
    """A block that stores into rows another block owns is hidden when the owner runs later, as it
    does in ascending order: shuffled, the stray store lands last (or the emulator reports the
    two blocks storing to the same bytes)."""
    shape = SHAPES[name]
    inputs = make_inputs(shape)
    ascending = attention(shape, *inputs)
    for seed in (1, 2):
        block_order(seed)
        out, lse, _, _ = attention(shape, *inputs)
        check_against_reference(shape, out, lse, *inputs)
        assert torch.equal(out, ascending[0]) and torch.equal(lse, ascending[1])


@pytest.mark.parametrize("mode", ["full", "hardware"])
def test_a_page_past_the_cache_is_a_device_fault_in_either_memory_mode(mode):
    """The raw operator's kernels check block_table: a page past the cache is not read (none stray
    in hardware-like memory, where a GPU would read the neighbouring bytes), the rows of its
    sequence are NaN, the other sequence's as without it, and the fault is raised by the next
    check of the device."""
    q, k_cache, block_table, seqlens = decoding_batch([70, 130], 1, 16)
    # The page past the cache is still its allocation's (no other tensor's): only the tensor's bytes
    # are the kernel's.
    k_cache = torch.cat([k_cache, k_cache[:1]])[:k_cache.shape[0]]
    metadata, num_splits = plan(q, k_cache, seqlens)
    call = lambda table: ops.mha_fwd_kvcache_mla(q, k_cache, None, DV, seqlens, table, 0.05, False, metadata,
                                                 num_splits)
    clean_out, clean_lse = call(block_table)
    stray_table = block_table.clone()
    stray_table[0, 0] = k_cache.shape[0]
    emulated.set_memory_check(mode)
    out, lse = call(stray_table)
    assert (emulated.synchronize(), emulated.last_diagnostic(), emulated.stray_accesses()) == (0, "", 0)
    assert out[0].isnan().all() and lse[0].isnan().all()
    assert torch.equal(out[1], clean_out[1]) and torch.equal(lse[1], clean_lse[1])
    with pytest.raises(dapple_mla.DeviceFault, match=r"^block_table\[0, 0\] = 6 is not a page of k_cache"):
        dapple_mla.check_device("cpu")
    dapple_mla.check_device("cpu")  # taken


def test_memory_check_is_chosen_by_name():
    assert emulated.memory_check() == "full"
    emulated.set_memory_check("hardware")
    assert emulated.memory_check() == "hardware"
    for bad in ("Hardware", "", None, 1):
        with pytest.raises(ValueError, match="set_memory_check: mode must be 'full' or 'hardware', not "):
            emulated.set_memory_check(bad)
    assert emulated.memory_check() == "hardware"


def memory_check_at_start(value):
    """The memory check of a new interpreter started with DAPPLE_EMU_MEMORY_CHECK=value, and its stderr."""
    child = subprocess.run([sys.executable, "-c", "from dapple_mla import emulated; print(emulated.memory_check())"],
                           capture_output=True, text=True, timeout=300,
                           env=dict(os.environ, DAPPLE_EMU_MEMORY_CHECK=value))
    assert child.returncode == 0, child.stderr
    return child.stdout.strip(), child.stderr


def test_memory_check_at_start_comes_from_the_environment():
    with ThreadPoolExecutor(max_workers=2) as pool:
        hardware, unknown = pool.map(memory_check_at_start, ["hardware", "strict"])
    assert hardware == ("hardware", "")
    assert unknown == ("full", "emu: DAPPLE_EMU_MEMORY_CHECK=strict is not full or hardware; ignored\n")
