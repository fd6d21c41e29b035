"""Scheduling metadata on the emulated device: partition rows, split offsets and argument checks."""

import random
import re
import struct

import pytest
import torch

import dapple_mla.emulated as emulated
from dapple_mla._constants import KEY_BLOCK_LEN as BLOCK
from dapple_mla._constants import PER_SEQ_OVERHEAD_BLOCKS as OVERHEAD

ops = emulated.ops


def plan(seqlens, num_heads_per_head_k=1, num_heads_k=1):
    seqlens_k = torch.tensor(seqlens, dtype=torch.int32)
    metadata, num_splits = ops.get_mla_metadata(seqlens_k, num_heads_per_head_k, num_heads_k)
    assert emulated.synchronize() == 0, emulated.last_diagnostic()
    return metadata, num_splits


def reference_plan(seqlens, num_partitions):
    """The walk restated sequence by sequence, in exact integers: each sequence is cut into
    pieces as the current partition's budget allows; a negative length counts as 0 keys.
    Returns rows (elements 0-4) and split offsets."""
    seqlens = [max(n, 0) for n in seqlens]
    blocks = [-(-n // BLOCK) for n in seqlens]
    budget = -(-sum(b + OVERHEAD for b in blocks) // num_partitions) + OVERHEAD
    batch = len(seqlens)
    last_len = seqlens[-1] if seqlens else 0
    rows, offsets = [], [0]
    start, left = (0, 0, 0), budget

    def close(end):
        nonlocal start, left
        rows.append([start[0], start[1], end[0], end[1], start[2]])
        left = budget

    for b, n in enumerate(blocks):
        done, pieces = 0, 0
        while True:
            if n - done + OVERHEAD <= left:
                left -= n - done + OVERHEAD
                pieces += 1
                break
            take = left - OVERHEAD
            if take > 0:
                done += take
                pieces += 1
                close((b, done * BLOCK))
            else:
                close((b - 1, seqlens[b - 1]))
            start = (b, done * BLOCK, pieces)
        offsets.append(offsets[-1] + pieces)
    close((batch - 1, last_len))
    while len(rows) < num_partitions:
        start = (batch, 0, 0)
        close((batch - 1, last_len))
    assert len(rows) == num_partitions, "budget did not cover the batch"
    return rows, offsets


def check_coverage(seqlens, rows, offsets):
    """Independent of any walk: the rows hand out every token of every sequence exactly once,
    in order, and each piece's split index matches the split offsets."""
    batch = len(seqlens)
    pieces = {b: [] for b in range(batch)}
    for start_seq, start_token, end_seq, end_token, split in rows:
        if start_seq >= batch:
            assert (start_token, end_seq, split) == (0, batch - 1, 0)
            continue
        for b in range(start_seq, end_seq + 1):
            lo = start_token if b == start_seq else 0
            hi = end_token if b == end_seq else seqlens[b]
            pieces[b].append((lo, hi, split if b == start_seq else 0))
    for b, n in enumerate(seqlens):
        covered = 0
        for index, (lo, hi, split) in enumerate(pieces[b]):
            assert lo == covered and split == index and lo % BLOCK == 0
            assert hi == n or hi % BLOCK == 0
            covered = hi
        assert covered == n
        assert offsets[b + 1] - offsets[b] == len(pieces[b])
    assert offsets[0] == 0 and offsets[batch] <= batch + len(rows) - 1


def rows_of(metadata):
    return metadata[:, :5].tolist()


def test_worked_example():
    emulated.set_device(9, 0, 4)
    metadata, num_splits = plan([100, 1000, 10])
    assert rows_of(metadata) == [
        [0, 0, 1, 128, 0],
        [1, 128, 1, 704, 1],
        [1, 704, 1, 1000, 2],
        [2, 0, 2, 10, 0],
    ]
    assert num_splits.tolist() == [0, 1, 4, 5]
    (launch,) = emulated.launch_log()
    assert launch["kernel"] == "dapple::get_mla_metadata_kernel"
    assert (launch["grid"], launch["block"], launch["dynamic_smem"]) == ((1, 1, 1), (32, 1, 1), 0)
    fields = struct.unpack("<3Q4iQi4x", launch["params"])
    assert fields[3:7] == (3, BLOCK, OVERHEAD, 4) and fields[7] == 0  # no query offsets: one query length


BATCHES = {
    "empty": [],
    "one sequence": [3000],
    "lengths 0": [0, 0, 500, 0],
    "not multiples of 64": [1, 63, 65, 127, 129, 1000],
    "one far longer": [64] * 20 + [100000] + [64] * 20,
    "4095 sequences": [(i * 37) % 2000 for i in range(4095)],
    # Lengths plan over every int32 value: a negative one as 0 keys; the costs of the longest pass
    # 2^31 in one sequence's blocks plus overhead rounded up, and in their sum.
    "negative lengths": [5, -100000, 130, -1, -2**31, 0, 64],
    "longest lengths": [2**31 - 1, 2**31 - 64, 2**31 - 65, 1, 2**31 - 1],
    "4095 longest": [2**31 - 1] * 4095,
}


@pytest.mark.parametrize("seqlens", BATCHES.values(), ids=BATCHES.keys())
@pytest.mark.parametrize("sm_count", [4, 132])
def test_batches(seqlens, sm_count):
    emulated.set_device(9, 0, sm_count)
    metadata, num_splits = plan(seqlens)
    rows, offsets = reference_plan(seqlens, sm_count)
    assert metadata.shape == (sm_count, 8) and metadata.dtype == torch.int32
    assert rows_of(metadata) == rows
    assert num_splits.tolist() == offsets
    check_coverage([max(n, 0) for n in seqlens], rows, offsets)


def test_fingerprint_follows_the_lengths_of_each_row():
    """Elements 5-7 of a row are a function of the row and the lengths of its sequences: the same
    lengths in another tensor give the same plan; a length changed within its last key block
    (the walk cuts the same) changes exactly the rows that hold that sequence or change."""
    emulated.set_device(9, 0, 8)
    rng = random.Random(18)
    for _ in range(20):
        seqlens = [rng.choice([0, -7, rng.randint(1, 300), rng.randint(1, 3000)]) for _ in range(rng.randint(1, 40))]
        metadata, num_splits = plan(seqlens)
        again, _ = plan(list(seqlens))
        assert torch.equal(metadata, again)
        b = rng.randrange(len(seqlens))
        other = list(seqlens)
        other[b] = seqlens[b] - 1 if seqlens[b] % BLOCK != 1 else seqlens[b] + 1
        changed, changed_splits = plan(other)
        assert torch.equal(changed_splits, num_splits)
        # Rows without work carry the last length in element 3.
        expected = [row[0] <= b <= row[2] or row != other_row for row, other_row in zip(rows_of(metadata), rows_of(changed))]
        differs = (changed[:, 5:] != metadata[:, 5:]).any(dim=1).tolist()
        assert differs == expected, (seqlens, b)


def test_empty_batch_rows():
    emulated.set_device(9, 0, 3)
    metadata, num_splits = plan([])
    assert rows_of(metadata) == [[0, 0, -1, 0, 0]] * 3
    assert num_splits.tolist() == [0]


def test_remainder_that_exactly_fits_is_taken_whole():
    # Block counts 1 and 8 over 3 partitions: budget 12. Partition 0 takes sequence 0 and one
    # block of sequence 1; the rest of sequence 1 costs 7 + 5 = 12, exactly partition 1's budget.
    emulated.set_device(9, 0, 3)
    metadata, num_splits = plan([BLOCK, 8 * BLOCK])
    assert rows_of(metadata) == [
        [0, 0, 1, BLOCK, 0],
        [1, BLOCK, 1, 8 * BLOCK, 1],
        [2, 0, 1, 8 * BLOCK, 0],
    ]
    assert num_splits.tolist() == [0, 1, 3]


def test_random_batches_against_restated_walk():
    rng = random.Random(1234)
    for _ in range(60):
        batch = rng.choice([1, 2, 3, 7, 31, 32, 33, 100, 300])
        long_tail = rng.random() < 0.3
        seqlens = [
            rng.choice([0, rng.randint(1, 200), rng.randint(1, 5000)])
            if not long_tail or rng.random() < 0.9
            else rng.randint(20000, 80000)
            for _ in range(batch)
        ]
        sm_count = rng.choice([1, 2, 5, 16, 66, 78, 114, 132])
        emulated.set_device(9, 0, sm_count)
        metadata, num_splits = plan(seqlens)
        rows, offsets = reference_plan(seqlens, sm_count)
        assert rows_of(metadata) == rows, (seqlens, sm_count)
        assert num_splits.tolist() == offsets, (seqlens, sm_count)
        check_coverage(seqlens, rows, offsets)


@pytest.mark.parametrize(
    "sm_count, num_heads_per_head_k, num_heads_k, num_partitions",
    [
        (132, 128, 1, 66),
        (132, 16, 1, 132),
        (132, 64, 2, 66),
        (132, 1, 1, 132),
        (132, 65, 1, 66),
        (132, 129, 1, 44),
        (132, 1, 128, 1),
        (114, 64, 4, 28),
        (78, 128, 3, 13),
        (16, 256, 1, 4),
    ],
)
def test_partition_count(sm_count, num_heads_per_head_k, num_heads_k, num_partitions):
    emulated.set_device(9, 0, sm_count)
    metadata, num_splits = plan([100, 200], num_heads_per_head_k, num_heads_k)
    assert metadata.shape == (num_partitions, 8)
    assert num_splits.shape == (3,)


DEFAULT_TAIL = (
    " to be true, but got false.  (Could this error message be improved?  If so, please report "
    "an enhancement request to PyTorch.)"
)


@pytest.mark.parametrize(
    "seqlens_k, heads, message",
    [
        (torch.zeros(8, dtype=torch.int32)[::2], (1, 1), "Expected seqlens_k.is_contiguous()" + DEFAULT_TAIL),
        (torch.zeros(8, dtype=torch.int64)[::2], (1, 1), "Expected seqlens_k.is_contiguous()" + DEFAULT_TAIL),
        (torch.zeros(4, dtype=torch.int64), (1, 1), "Expected seqlens_k.dtype() == torch::kInt32" + DEFAULT_TAIL),
        (torch.zeros(4096, dtype=torch.int32), (1, 1), "at most 4095 sequences, got a batch of 4096"),
        (torch.zeros(4, dtype=torch.int32), (1, 0), "num_heads_k must be positive, got 0"),
        (torch.zeros(4, dtype=torch.int32), (1, -3), "num_heads_k must be positive, got -3"),
        (torch.zeros(4, dtype=torch.int32), (0, 1), "num_heads_per_head_k must be positive, got 0"),
        (torch.zeros(4, dtype=torch.int32), (-62, 1), "num_heads_per_head_k must be positive, got -62"),
        (torch.zeros(4, dtype=torch.int32), (1, 133), "at least one partition"),
        (torch.zeros(4, dtype=torch.int32), (64 * 133, 1), "at least one partition"),
        (torch.zeros(1, 4, dtype=torch.int32), (1, 1), "seqlens_k must have shape (batch_size), got shape [1, 4]"),
        (torch.zeros((), dtype=torch.int32), (1, 1), "seqlens_k must have shape (batch_size), got shape []"),
        (torch.zeros(1, 4, dtype=torch.int64), (1, 1), "Expected seqlens_k.dtype() == torch::kInt32" + DEFAULT_TAIL),
    ],
    ids=[
        "non-contiguous int32",
        "non-contiguous int64",
        "int64",
        "4096 sequences",
        "no key heads",
        "negative key heads",
        "no query heads",
        "negative query heads",
        "more key heads than multiprocessors",
        "more query blocks than multiprocessors",
        "a row of lengths",
        "a scalar",
        "a row of int64 lengths",
    ],
)
def test_argument_errors(seqlens_k, heads, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        ops.get_mla_metadata(seqlens_k, *heads)
    assert emulated.launch_log() == []
