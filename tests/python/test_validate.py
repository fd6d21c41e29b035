"""validate=True: malformed page tables, lengths and plans are reported, naming the sequence and
the value, before any attention kernel runs; well-formed inputs give the unvalidated results."""

import pytest
import torch

import dapple_mla
from dapple_mla import emulated
from helpers import ATTENTION_KERNELS, decoding_batch, kernel_names

SEQLENS = [100, 64, 1]  # pages per sequence: 2, 1, 1 of the table's 2 columns; 6 pages in the cache


def other_plan(seqlens, rows=16, num_heads_k=1):
    return lambda bt, s, md, ns: (bt, s, *dapple_mla.get_mla_metadata(torch.tensor(seqlens, dtype=torch.int32, device=s.device), rows, num_heads_k))


def set_entry(name, index, value):
    def change(bt, s, md, ns):
        tensors = dict(bt=bt.clone(), s=s.clone(), md=md, ns=ns)
        tensors[name][index] = value
        return tensors["bt"], tensors["s"], md, ns
    return change


@pytest.mark.parametrize("change, message", [
    (set_entry("s", 1, -1), r"cache_seqlens\[1\] = -1 is negative"),
    (set_entry("s", 2, -2**31), r"cache_seqlens\[2\] = -2147483648 is negative"),
    (set_entry("s", 0, 129), r"cache_seqlens\[0\] = 129 exceeds the 128 keys that sequence 0's block_table row can hold"),
    (set_entry("s", 2, 2**31 - 1), r"cache_seqlens\[2\] = 2147483647 exceeds the 128 keys"),
    (set_entry("bt", (0, 1), 6), r"block_table\[0, 1\] = 6 is not a page of k_cache \(num_blocks = 6\), but sequence 0 uses it for keys 64 to 127"),
    (set_entry("bt", (2, 0), -1), r"block_table\[2, 0\] = -1 is not a page of k_cache"),
    (set_entry("bt", (1, 0), 2**31 - 1), r"block_table\[1, 0\] = 2147483647 is not a page"),
    (other_plan([4000, 64, 1]), r"num_splits\[1\] = 63 does not match cache_seqlens: get_mla_metadata gives 2"),
    (other_plan([100, 64]), r"tile_scheduler_metadata \((\d+), 8\) and num_splits \(3,\) do not match get_mla_metadata\(cache_seqlens, 16, 1\) on this device: \(\1, 8\) and \(4,\)"),
    (other_plan(SEQLENS, rows=128), r"do not match get_mla_metadata\(cache_seqlens, 16, 1\) on this device: \(\d+, 8\)"),
    (other_plan([1, 64, 100]), r"does not match cache_seqlens"),
])
def test_malformed_inputs_are_reported_before_attention(change, message, device):
    q, k_cache, block_table, seqlens = decoding_batch(SEQLENS, 1, 16, device=device)
    metadata, splits = dapple_mla.get_mla_metadata(seqlens, 16, 1)
    block_table, seqlens, metadata, splits = change(block_table, seqlens, metadata, splits)
    emulated.clear()
    with pytest.raises(RuntimeError, match=message):
        dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits, validate=True)
    if device.type == "cpu":
        assert not ATTENTION_KERNELS & set(kernel_names())


def test_plan_of_another_device_is_reported():
    q, k_cache, block_table, seqlens = decoding_batch(SEQLENS, 2, 16)
    metadata, splits = dapple_mla.get_mla_metadata(seqlens, 32, 1)
    emulated.set_device(sm_count=78)
    with pytest.raises(RuntimeError, match=r"tile_scheduler_metadata \(132, 8\) .* on this device: \(78, 8\)"):
        dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits, validate=True)


def test_well_formed_inputs_give_the_unvalidated_results():
    q, k_cache, block_table, seqlens = decoding_batch(SEQLENS, 2, 16, num_heads_k=1, seed=3)
    # Entries past a sequence's last used page are never read and may hold anything.
    block_table[1, 1] = 10**6
    block_table[2, 1] = -7
    metadata, splits = dapple_mla.get_mla_metadata(seqlens, 32, 1)
    plain = dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits, causal=True)
    validated = dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits,
                                                   causal=True, validate=True)
    assert all(torch.equal(a, b) for a, b in zip(plain, validated))


@pytest.mark.parametrize("change, message", [
    (lambda q, k, bt, s: (q, k, bt.long(), s), "block_table must have dtype torch.int32"),
    (lambda q, k, bt, s: (q, k, bt[:2], s), r"block_table must have shape \(batch_size, max_num_blocks_per_seq\)"),
    (lambda q, k, bt, s: (q, k[:, :, :0], bt, s), "k_cache must have at least one key head"),
    (lambda q, k, bt, s: (q, k, bt, s[None]), r"cache_seqlens must have shape \(batch_size\), got shape \[1, 3\]"),
])
def test_what_validation_cannot_read_is_left_to_the_operator(change, message):
    q, k_cache, block_table, seqlens = decoding_batch(SEQLENS, 1, 16)
    metadata, splits = dapple_mla.get_mla_metadata(seqlens, 16, 1)
    q, k_cache, block_table, seqlens = change(q, k_cache, block_table, seqlens)
    with pytest.raises(RuntimeError, match=message):
        dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits, validate=True)
