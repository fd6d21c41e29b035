"""Front end of the attention operator on the emulated device: argument checks in order, the
query fold, the parameter record and the launch configuration (read back from the launch log)."""

import math
import re
import struct

import numpy as np
import pytest
import torch

import dapple_mla.emulated as emulated
from dapple_mla.reference import mla_decode_reference

ops = emulated.ops

DEFAULT_TAIL = (
    " to be true, but got false.  (Could this error message be improved?  If so, please report "
    "an enhancement request to PyTorch.)"
)

# Dapple_fwd_mla_params as laid out in memory (little endian, natural alignment, 288 bytes).
RECORD_FIELDS = (
    "batch_size seqlen_q d d_v num_heads head_ratio num_heads_per_head_k is_causal softmax_scale "
    "softmax_scale_log2 seqlens_k_ptr q_ptr k_ptr v_ptr o_ptr softmax_lse_ptr q_batch_stride "
    "k_batch_stride v_batch_stride o_batch_stride q_row_stride k_row_stride v_row_stride "
    "o_row_stride q_head_stride k_head_stride v_head_stride o_head_stride block_table_ptr "
    "block_table_batch_stride page_block_size log2_page_block_size tile_scheduler_metadata_ptr num_partitions "
    "num_splits_ptr softmax_lse_accum_ptr o_accum_ptr cu_seqlens_q_ptr total_q_rows num_blocks block_table_cols "
    "fault_state_ptr fault_record_ptr"
).split()
RECORD_FORMAT = "<7i?3x2f6Q12qQqiiQi4x3QQiii4xQQ"
assert struct.calcsize(RECORD_FORMAT) == 288


def decode_record(raw):
    return dict(zip(RECORD_FIELDS, struct.unpack(RECORD_FORMAT, raw)))


def make_args(
    batch=2,
    seqlen_q=1,
    num_heads=16,
    num_heads_k=1,
    head_size=576,
    head_size_v=512,
    dtype=torch.bfloat16,
    page=64,
    seqlen_k=100,
):
    """A valid call; vcache is the leading head_size_v channels of kcache."""
    pages_per_seq = max(1, -(-seqlen_k // page))
    q = torch.randn(batch, seqlen_q, num_heads, head_size).to(dtype)
    kcache = torch.randn(batch * pages_per_seq, page, num_heads_k, head_size).to(dtype)
    seqlens_k = torch.full((batch,), seqlen_k, dtype=torch.int32)
    metadata, num_splits = emulated.ops.get_mla_metadata(
        seqlens_k, seqlen_q * max(1, num_heads // max(1, num_heads_k)), max(1, num_heads_k)
    )
    emulated.clear()
    return dict(
        q=q,
        kcache=kcache,
        vcache=kcache[..., :head_size_v],
        head_size_v=head_size_v,
        seqlens_k=seqlens_k,
        block_table=torch.arange(batch * pages_per_seq, dtype=torch.int32).view(batch, -1),
        softmax_scale=1.0 / math.sqrt(576),
        is_causal=False,
        tile_scheduler_metadata=metadata,
        num_splits=num_splits,
    )


def call(args):
    return ops.mha_fwd_kvcache_mla(
        args["q"],
        args["kcache"],
        args["vcache"],
        args["head_size_v"],
        args["seqlens_k"],
        args["block_table"],
        args["softmax_scale"],
        args["is_causal"],
        args["tile_scheduler_metadata"],
        args["num_splits"],
    )


def with_(base=None, **changes):
    args = make_args(**(base or {}))
    args.update({k: (v(args) if callable(v) else v) for k, v in changes.items()})
    return args


def strided_last(t):
    """Same shape as t, last stride 2."""
    return torch.zeros(*t.shape[:-1], 2 * t.shape[-1], dtype=t.dtype)[..., ::2]


# (case, arguments, message). Cases that break two conditions expect the earlier check.
BAD_CALLS = [
    ("kcache dtype", lambda: with_(kcache=lambda a: a["kcache"].half()),
     "query and key must have the same dtype"),
    ("kcache dtype before q stride",
     lambda: with_(kcache=lambda a: a["kcache"].half(), q=lambda a: strided_last(a["q"])),
     "query and key must have the same dtype"),
    ("q last stride", lambda: with_(q=lambda a: strided_last(a["q"])),
     "Input tensor must have contiguous last dimension"),
    ("kcache last stride", lambda: with_(kcache=lambda a: strided_last(a["kcache"]), vcache=None),
     "Input tensor must have contiguous last dimension"),
    ("vcache last stride", lambda: with_(vcache=lambda a: strided_last(a["vcache"])),
     "Input tensor must have contiguous last dimension"),
    ("block_table dtype", lambda: with_(block_table=lambda a: a["block_table"].long()),
     "block_table must have dtype torch.int32"),
    ("block_table dtype before stride", lambda: with_(block_table=lambda a: strided_last(a["block_table"].long())),
     "block_table must have dtype torch.int32"),
    ("block_table last stride", lambda: with_(block_table=lambda a: a["block_table"].t().contiguous().t()),
     "block_table must have contiguous last dimension"),
    ("q rank 3", lambda: with_(q=lambda a: a["q"][0]),
     "q must have 4 dimensions (batch_size, seqlen_q, num_heads, head_size), got 3"),
    ("head_size", lambda: with_(dict(head_size=580)), "head_size should be a multiple of 8"),
    ("head_size before head_size_v", lambda: with_(dict(head_size=580), head_size_v=500),
     "head_size should be a multiple of 8"),
    ("head_size_v", lambda: with_(head_size_v=500), "head_size_v should be a multiple of 32"),
    ("batch 0", lambda: with_(q=lambda a: a["q"][:0]), "batch size must be postive"),
    ("batch 0 before key heads", lambda: with_(q=lambda a: a["q"][:0], kcache=lambda a: a["kcache"][:, :, :0], vcache=None),
     "batch size must be postive"),
    ("no key heads", lambda: with_(kcache=lambda a: a["kcache"][:, :, :0], vcache=None),
     "kcache must have at least one key head, got num_heads_k = 0"),
    ("heads not divisible", lambda: with_(dict(num_heads=16, num_heads_k=3)),
     "Number of heads in key/value must divide number of heads in query"),
    ("kcache head size", lambda: with_(kcache=lambda a: a["kcache"][..., :512].contiguous(), vcache=None),
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)"),
    ("kcache rank 5", lambda: with_(kcache=lambda a: a["kcache"][..., None, :], vcache=None),
     "kcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)"),
    ("vcache head size", lambda: with_(vcache=lambda a: a["kcache"]),
     "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)"),
    ("vcache rank 3", lambda: with_(vcache=lambda a: a["vcache"][:, :, 0]),
     "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)"),
    ("vcache pages", lambda: with_(vcache=lambda a: a["vcache"][:1]),
     "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)"),
    ("block_table batch", lambda: with_(block_table=lambda a: a["block_table"][:1]),
     "block_table must have shape (batch_size, max_num_blocks_per_seq)"),
    ("block_table rank 3", lambda: with_(block_table=lambda a: a["block_table"][..., None]),
     "block_table must have shape (batch_size, max_num_blocks_per_seq)"),
    ("seqlens_k dtype", lambda: with_(seqlens_k=lambda a: strided_last(a["seqlens_k"].long())),
     "seqlens_k must have dtype int32"),
    ("seqlens_k contiguous", lambda: with_(seqlens_k=lambda a: strided_last(a["seqlens_k"])),
     "seqlens_k must be contiguous"),
    ("seqlens_k extent", lambda: with_(seqlens_k=torch.zeros(3, dtype=torch.int32)),
     "seqlens_k must have shape (batch_size)"),
    ("seqlens_k rank", lambda: with_(seqlens_k=torch.zeros(2, 1, dtype=torch.int32)),
     "seqlens_k must have shape (batch_size)"),
    ("metadata dtype", lambda: with_(tile_scheduler_metadata=torch.zeros(4, 9, dtype=torch.int64)),
     "tile_scheduler_metadata must have dtype int32"),
    ("metadata columns", lambda: with_(tile_scheduler_metadata=torch.zeros(4, 9, dtype=torch.int32)),
     "Expected tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize" + DEFAULT_TAIL),
    ("metadata contiguous", lambda: with_(tile_scheduler_metadata=torch.zeros(8, 4, dtype=torch.int32).t()),
     "tile_scheduler_metadata must be contiguous"),
    ("num_splits dtype", lambda: with_(num_splits=lambda a: strided_last(a["num_splits"].long())),
     "num_splits must have dtype int32"),
    ("num_splits contiguous", lambda: with_(num_splits=lambda a: strided_last(a["num_splits"])),
     "num_splits must be contiguous"),
    ("head_size 584", lambda: with_(dict(head_size=584)), "Expected head_size == 576" + DEFAULT_TAIL),
    ("head_size before dtype", lambda: with_(dict(head_size=584, dtype=torch.float32)),
     "Expected head_size == 576" + DEFAULT_TAIL),
    ("head_size_v 544", lambda: with_(dict(head_size_v=544)), "head_size_v must be 512, got 544"),
    ("no vcache, head_size_v 576", lambda: with_(vcache=None, head_size_v=576),
     "head_size_v must be 512, got 576"),
    ("vcache elsewhere", lambda: with_(vcache=lambda a: a["kcache"][..., 64:]),
     "vcache must be the leading head_size_v channels of kcache (the same data start)"),
    ("page size 32", lambda: with_(dict(page=32)), "page_block_size of kcache must be 64, got 32"),
    ("no partitions", lambda: with_(tile_scheduler_metadata=torch.zeros(0, 8, dtype=torch.int32)),
     "tile_scheduler_metadata must have between 1 and 160 rows (num_partitions), got 0"),
    ("161 partitions", lambda: with_(tile_scheduler_metadata=torch.zeros(161, 8, dtype=torch.int32)),
     "tile_scheduler_metadata must have between 1 and 160 rows (num_partitions), got 161"),
    ("empty query", lambda: with_(q=lambda a: a["q"][:, :0]),
     "the folded query length (seqlen_q * num_heads / num_heads_k) must be positive, got 0"),
    ("no query heads", lambda: with_(q=lambda a: a["q"][:, :, :0]),
     "the folded query length (seqlen_q * num_heads / num_heads_k) must be positive, got 0"),
    ("float32", lambda: with_(dict(dtype=torch.float32)), "Unsupported tensor dtype for query"),
    ("num_splits dtype before count", lambda: with_(num_splits=torch.zeros(0, dtype=torch.int64)),
     "num_splits must have dtype int32"),
    ("head_size 584 before alignment",
     lambda: with_(dict(head_size=584), q=lambda a: torch.zeros(2, 1, 16, 588, dtype=torch.bfloat16)[..., :584]),
     "Expected head_size == 576" + DEFAULT_TAIL),
    ("vcache row stride",
     lambda: with_(vcache=lambda a: a["kcache"].as_strided((4, 64, 1, 512), (64 * 576, 572, 576, 1))),
     "vcache must be 16-byte aligned (data start and every stride but the last, over extents above 1, a "
     "multiple of 16 bytes: 8 bf16/fp16 elements), got data start address % 16 = 0 and strides [36864, 572, 576, 1]"),
]


@pytest.mark.parametrize("build, message", [c[1:] for c in BAD_CALLS], ids=[c[0] for c in BAD_CALLS])
def test_bad_arguments(build, message):
    args = build()
    with pytest.raises(RuntimeError) as error:
        call(args)
    assert str(error.value).splitlines()[0] == message
    assert emulated.launch_log() == [], "nothing may be launched before every check passed"


def test_device_generation_is_checked_first():
    emulated.set_device(8, 0, 132)
    args = make_args(dtype=torch.float32)
    args["kcache"] = args["kcache"].half()
    with pytest.raises(RuntimeError) as error:
        call(args)
    assert str(error.value).splitlines()[0] == "Expected is_sm90" + DEFAULT_TAIL


def launches():
    """The main and the combine launch of the last call."""
    assert emulated.synchronize() == 0, emulated.last_diagnostic()
    log = emulated.launch_log()
    assert len(log) == 2
    return log


@pytest.mark.parametrize(
    "batch, seqlen_q, num_heads, num_heads_k, folded_rows",
    [(1, 2, 128, 1, 256), (2, 1, 16, 1, 16), (1, 3, 8, 2, 12), (2, 1, 4, 4, 1)],
)
def test_fold_and_unfold_shapes(batch, seqlen_q, num_heads, num_heads_k, folded_rows):
    args = make_args(batch=batch, seqlen_q=seqlen_q, num_heads=num_heads, num_heads_k=num_heads_k)
    out, lse = call(args)
    assert out.shape == (batch, seqlen_q, num_heads, 512) and out.dtype == torch.bfloat16
    assert lse.shape == (batch, num_heads, seqlen_q) and lse.dtype == torch.float32
    main, combine = launches()
    record = decode_record(main["params"])
    assert (record["seqlen_q"], record["num_heads"]) == (folded_rows, num_heads_k)
    assert record["num_heads_per_head_k"] == num_heads // num_heads_k
    assert main["grid"][:2] == (-(-folded_rows // 64), num_heads_k)
    assert combine["grid"] == (batch * num_heads_k * folded_rows, 1, 1)


def test_results_unfold_to_caller_heads():
    # Several positions, key heads and query heads per key head: both folds need copies, and a
    # wrong head or position mapping sends a row's result to another query head.
    args = make_args(batch=2, seqlen_q=2, num_heads=6, num_heads_k=2, dtype=torch.float16, seqlen_k=70)
    out, lse = call(args)
    assert emulated.synchronize() == 0, emulated.last_diagnostic()
    ref_out, ref_lse = mla_decode_reference(
        args["q"], args["kcache"], args["block_table"], args["seqlens_k"], args["softmax_scale"], False)
    torch.testing.assert_close(out.double(), ref_out, atol=2e-3, rtol=1e-2)
    torch.testing.assert_close(lse.double(), ref_lse, atol=1e-4, rtol=1e-4)


def test_record_values():
    args = make_args(batch=2, seqlen_q=1, num_heads=16, num_heads_k=1)
    args["softmax_scale"] = 1.0 / math.sqrt(192)
    args["is_causal"] = True
    nb = args["kcache"].shape[0]
    # A value cache with strides of its own: the value fields come from it, not from kcache.
    args["vcache"] = args["kcache"].as_strided((nb, 64, 1, 512), (64 * 576, 576, 1000, 1))
    out, lse = call(args)
    main, combine = launches()
    record = decode_record(main["params"])
    assert record == decode_record(combine["params"])
    assert re.search(r"dapple_fwd_splitkv_mla_kernel<.*, false, ", main["kernel"])
    kcache, q = args["kcache"], args["q"]
    scale = args["softmax_scale"]
    log2_in_double = np.float32(scale * 1.4426950408889634)
    assert log2_in_double != np.float32(np.float32(scale) * np.float32(1.4426950408889634))
    expected = dict(
        batch_size=2, seqlen_q=16, d=576, d_v=512, num_heads=1, head_ratio=1,
        num_heads_per_head_k=16, is_causal=False,
        softmax_scale=float(np.float32(scale)), softmax_scale_log2=float(log2_in_double),
        seqlens_k_ptr=args["seqlens_k"].data_ptr(), q_ptr=q.data_ptr(), k_ptr=kcache.data_ptr(),
        v_ptr=kcache.data_ptr(),
        k_batch_stride=64 * 576, k_row_stride=576, k_head_stride=576,
        v_batch_stride=64 * 576, v_row_stride=576, v_head_stride=1000,
        o_batch_stride=16 * 512, o_row_stride=512, o_head_stride=512,
        block_table_ptr=args["block_table"].data_ptr(),
        block_table_batch_stride=args["block_table"].stride(0), page_block_size=64, log2_page_block_size=6,
        tile_scheduler_metadata_ptr=args["tile_scheduler_metadata"].data_ptr(),
        num_partitions=args["tile_scheduler_metadata"].shape[0],
        num_splits_ptr=args["num_splits"].data_ptr(),
    )
    assert {k: record[k] for k in expected} == expected
    # One position: the fold is a view of the caller's query, with the view's strides.
    folded = q.view(2, 1, 1, 16, 576).transpose(2, 3).reshape(2, 16, 1, 576)
    assert folded.data_ptr() == q.data_ptr()
    assert (record["q_batch_stride"], record["q_row_stride"], record["q_head_stride"]) == (
        folded.stride(0), folded.stride(1), folded.stride(2))
    assert record["o_ptr"] == out.data_ptr() and record["softmax_lse_ptr"] == lse.data_ptr()
    assert record["softmax_lse_accum_ptr"] not in (0, record["o_accum_ptr"])


def test_query_that_needs_a_copy_to_fold():
    args = make_args(batch=2, seqlen_q=2, num_heads=4, num_heads_k=2)
    call(args)
    record = decode_record(launches()[0]["params"])
    assert record["q_ptr"] != args["q"].data_ptr()
    # The copy is contiguous in the folded shape (2, 2 * 2, 2, 576).
    assert (record["q_batch_stride"], record["q_row_stride"], record["q_head_stride"]) == (
        4 * 2 * 576, 2 * 576, 576)


def test_causal_flag_kept_for_several_positions():
    args = make_args(seqlen_q=2, num_heads=16)
    args["is_causal"] = True
    call(args)
    main, _ = launches()
    assert decode_record(main["params"])["is_causal"]
    assert re.search(r"dapple_fwd_splitkv_mla_kernel<.*, true, ", main["kernel"])


@pytest.mark.parametrize("dtype, element", [(torch.bfloat16, "cutlass::bfloat16_t"), (torch.float16, "cutlass::half_t")])
@pytest.mark.parametrize("sm_count, bound", [(32, 32), (33, 64), (96, 96), (100, 128), (160, 160)])
def test_launch_configuration(dtype, element, sm_count, bound):
    emulated.set_device(9, 0, sm_count)
    args = make_args(batch=3, seqlen_q=1, num_heads=64, dtype=dtype, seqlen_k=300)
    assert args["tile_scheduler_metadata"].shape[0] == sm_count
    call(args)
    main, combine = launches()
    assert re.fullmatch(
        rf"dapple::dapple_fwd_splitkv_mla_kernel<(dapple::)?Dapple_fwd_kernel_traits_mla<576, 64, 64, 8, {element}, 512>, "
        rf"dapple::mla::Schedule::kSerial, dapple::mla::PageMode::kWholeBlocks, false, (dapple::)?SharedStorageMLA<.*>\s*>",
        main["kernel"],
    ), main["kernel"]
    assert (main["grid"], main["block"], main["dynamic_smem"]) == ((1, 1, sm_count), (256, 1, 1), 230400)
    assert re.fullmatch(
        rf"dapple::dapple_fwd_splitkv_mla_combine_kernel<{element}, float, long( int)?, 512, {bound}>",
        combine["kernel"],
    ), combine["kernel"]
    assert (combine["grid"], combine["block"], combine["dynamic_smem"]) == ((3 * 64, 1, 1), (128, 1, 1), 0)
