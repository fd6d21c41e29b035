"""The shared input builder hides nothing a kernel could read by mistake: the rows a call reads hold
finite keys, every other row of the cache is NaN (0xFF bytes in FP8 caches), strided views pad
with NaN, and page-table entries past a sequence's pages name no page of the pool."""

import pytest
import torch

from dapple_mla.testing import NAN_BYTE, OUTSIDE_PAGE, PAGE, paged_inputs

SEQLENS = [0, 1, 64, 65, 200]


def unread_rows(k_cache: torch.Tensor) -> torch.Tensor:
    """(num_blocks, 64, num_heads_k): whether each cache row holds nothing but NaN."""
    if k_cache.element_size() == 1:
        return (k_cache.view(torch.uint8) == NAN_BYTE).all(dim=-1)
    return k_cache.isnan().all(dim=-1)


def only_nan_around(view: torch.Tensor) -> bool:
    """Whether every element of the view's storage outside the view is NaN (bytes 0xFF for FP8)."""
    storage = view._base.clone()
    storage.as_strided(view.shape, view.stride(), view.storage_offset()).zero_()
    if storage.element_size() == 1:
        storage = storage.view(torch.uint8)
        return int((storage == NAN_BYTE).sum()) == storage.numel() - view.numel()
    return int(storage.isnan().sum()) == storage.numel() - view.numel()


@pytest.mark.parametrize("cache_format", [None, "packed", "per_tensor"])
@pytest.mark.parametrize("strided", [False, True])
def test_only_the_rows_a_call_reads_hold_keys(cache_format, strided):
    q, k_cache, block_table, seqlens, _ = paged_inputs(SEQLENS, 2, 16, num_heads_k=2, cache_format=cache_format,
                                                       strided=strided)
    read = torch.zeros(k_cache.shape[:3], dtype=torch.bool)
    for b, n in enumerate(SEQLENS):
        pages = block_table[b, :-(-n // PAGE)].long()
        read.view(-1, k_cache.shape[2])[(pages[:, None] * PAGE + torch.arange(PAGE)).reshape(-1)[:n]] = True
    assert torch.equal(unread_rows(k_cache), ~read)
    assert not unread_rows(k_cache)[read].any()
    assert torch.isfinite(q).all() and seqlens.tolist() == SEQLENS
    # Every sequence owns its pages, an empty one a page of NaN; one page of the pool is spare.
    used = [block_table[b, :max(1, -(-n // PAGE))] for b, n in enumerate(SEQLENS)]
    pages = torch.cat(used)
    assert pages.unique().numel() == pages.numel() == k_cache.shape[0] - 1
    assert all(bool((block_table[b, len(row):] == OUTSIDE_PAGE).all()) for b, row in enumerate(used))
    if strided:
        for view in (q, k_cache):
            assert view._base is not None and only_nan_around(view)


def test_room_writes_keys_ahead_of_the_lengths():
    _, k_cache, block_table, _, _ = paged_inputs([3, 70], 1, 16, room=128, spare_pages=0)
    assert block_table.shape == (2, 2) and not unread_rows(k_cache).any()
