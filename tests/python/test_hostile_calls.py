"""Calls that look valid but, unless the host refuses them, would fault in a kernel (an unaligned
copy, a read past num_splits): each must raise its message before any attention kernel is
launched. Calls whose plan, lengths or pages are wrong inside their tensors are caught by the
kernels, which read nothing outside the tensors they were given and record a DeviceFault that
dapple_mla raises right after the call on the emulated device (the raw operator at the next check),
with no device error and the device usable. Each case runs in a child interpreter, so that a crash
fails its case instead of ending the test run."""

import json
from concurrent.futures import ThreadPoolExecutor

import pytest
import torch

import dapple_mla
from dapple_mla import emulated
import helpers
from helpers import ATTENTION_KERNELS, decoding_batch, plan, wider

ALIGNMENT = ("must be 16-byte aligned (data start and every stride but the last, over extents above 1, "
             "a multiple of 16 bytes: 8 bf16/fp16 elements), got data start address % 16 = ")


def inputs():
    """Two sequences of room for 192 keys each, one query position, 16 query heads, and their plan."""
    q, k_cache, block_table, seqlens = decoding_batch([70, 130], 1, 16)
    return q, k_cache, block_table, seqlens, *plan(q, k_cache, seqlens)


def shifted(t, elements):
    """t's values at a data start `elements` past an allocation."""
    flat = torch.zeros(t.numel() + elements, dtype=t.dtype)
    view = flat[elements:].view(t.shape)
    view.copy_(t)
    return view


def decode(q, k_cache, block_table, seqlens, metadata, splits):
    return dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, 512, metadata, splits)


def raw(q, k_cache, block_table, seqlens, metadata, splits):
    return emulated.ops.mha_fwd_kvcache_mla(q, k_cache, None, 512, seqlens, block_table, 0.05, False,
                                            metadata, splits)


def misaligned_q(q, k, bt, s, md, ns):
    decode(wider(q, 580), k, bt, s, md, ns)


def misaligned_k_cache(q, k, bt, s, md, ns):
    decode(q, wider(k, 580), bt, s, md, ns)


def shifted_q(q, k, bt, s, md, ns):
    raw(shifted(q, 4), k, bt, s, md, ns)


def shifted_k_cache(q, k, bt, s, md, ns):
    raw(q, shifted(k, 4), bt, s, md, ns)


def plan_of_fewer_sequences(q, k, bt, s, md, ns):
    decode(q, k, bt, s, *dapple_mla.get_mla_metadata(s[:1], 16, 1))


def plan_of_a_row_of_lengths(q, k, bt, s, md, ns):
    decode(q, k, bt, s, *dapple_mla.get_mla_metadata(s.view(1, -1), 16, 1))


def empty_num_splits(q, k, bt, s, md, ns):
    raw(q, k, bt, s, md, ns[:0])


def stale_plan(q, k, bt, s, md, ns):
    decode(q, k, bt, s, md, ns)
    s += 60  # past a 64-key boundary, without planning again
    decode(q, k, bt, s, md, ns)


def lengths_beyond_the_page_table(q, k, bt, s, md, ns):
    longer = torch.tensor([70, 386], dtype=torch.int32)  # 7 pages; the table has 3 per sequence
    decode(q, k, bt, longer, *dapple_mla.get_mla_metadata(longer, 16, 1))


def page_far_outside_k_cache(q, k, bt, s, md, ns):
    bt = bt.clone()
    bt[1, 1] = 1 << 20
    decode(q, k, bt, s, md, ns)


def raw_page_past_k_cache(q, k, bt, s, md, ns):
    # The page after the cache is still its allocation's: only the tensor's bytes are the kernel's.
    k = torch.cat([k, k[:1]])[:k.shape[0]]
    bt = bt.clone()
    bt[0, 0] = k.shape[0]
    raw(q, k, bt, s, md, ns)


HOSTILE = {  # case: message of the error it must raise
    misaligned_q: "q " + ALIGNMENT + "0 and strides [9280, 9280, 580, 1]",
    misaligned_k_cache: "k_cache " + ALIGNMENT + "0 and strides [37120, 580, 580, 1]",
    shifted_q: "q " + ALIGNMENT + "8 and strides [9216, 9216, 576, 1]",
    shifted_k_cache: "kcache " + ALIGNMENT + "8 and strides [36864, 576, 576, 1]",
    plan_of_fewer_sequences: "num_splits must have batch_size + 1 = 3 elements (get_mla_metadata of this batch), got 2",
    plan_of_a_row_of_lengths: "cache_seqlens must have shape (batch_size), got shape [1, 2]",
    empty_num_splits: "num_splits must have batch_size + 1 = 3 elements (get_mla_metadata of this batch), got 0",
}


FAULTS = {  # case: the start of its DeviceFault's message
    stale_plan: "tile_scheduler_metadata does not match cache_seqlens: the plan was made for other lengths",
    lengths_beyond_the_page_table: "cache_seqlens[1] = 386 needs 7 pages of 64 tokens, but block_table has 3 columns",
    page_far_outside_k_cache: "block_table[1, 1] = 1048576 is not a page of k_cache, which holds 6 pages (0 to 5)",
    raw_page_past_k_cache: "block_table[0, 0] = 6 is not a page of k_cache, which holds 6 pages (0 to 5)",
}
CASES = [*HOSTILE, *FAULTS]


def run_case(name):
    """In the child: runs one case and prints what became of it as JSON, then whether a clean
    call after emulated.clear() gives the bits it gave before the case."""
    case = next(case for case in CASES if case.__name__ == name)
    before = [t.clone() for t in decode(*inputs())]
    args = inputs()
    emulated.clear()
    try:
        case(*args)
        dapple_mla.check_device("cpu")  # the raw operator's fault
        outcome = {"error": None}
    except RuntimeError as error:
        outcome = {"error": str(error).splitlines()[0], "type": type(error).__name__}
    outcome.update(launches=[entry["kernel"].split("<")[0] for entry in emulated.launch_log()],
                   device_error=emulated.synchronize(), diagnostic=emulated.last_diagnostic())
    emulated.clear()
    after = decode(*inputs())
    outcome.update(usable_after_clear=emulated.synchronize() == 0 and all(map(torch.equal, before, after)))
    print(json.dumps(outcome))


def run_in_child(case):
    # The first block and thread to fault, which the diagnostics name, depend on the order blocks
    # and warps run in.
    return helpers.run_in_child(__name__, "run_case", case.__name__, timeout=300, DAPPLE_EMU_BLOCK_ORDER_SEED="0",
                                DAPPLE_EMU_SCHEDULE="fixed")


@pytest.fixture(scope="module")
def children():
    """Every case's child, four at a time (most of a child's time is importing torch)."""
    with ThreadPoolExecutor(max_workers=4) as pool:
        return dict(zip(CASES, pool.map(run_in_child, CASES)))


def outcome_of(child):
    assert child.returncode == 0, f"the child ended with {child.returncode}: {child.stderr[-2000:]}"
    outcome = json.loads(child.stdout.strip().splitlines()[-1])
    assert outcome["usable_after_clear"]
    return outcome


@pytest.mark.parametrize("case, message", HOSTILE.items(), ids=[case.__name__ for case in HOSTILE])
def test_hostile_call_raises_in_a_child_process(children, case, message):
    outcome = outcome_of(children[case])
    assert outcome["error"] == message
    # Nothing may reach a kernel.
    assert [kernel for kernel in outcome["launches"] if kernel in ATTENTION_KERNELS] == [], outcome["launches"]
    assert (outcome["device_error"], outcome["diagnostic"]) == (0, "")


@pytest.mark.parametrize("case, message", FAULTS.items(), ids=[case.__name__ for case in FAULTS])
def test_kernel_fault_is_a_device_fault_in_a_child_process(children, case, message):
    outcome = outcome_of(children[case])
    assert outcome["type"] == "DeviceFault" and outcome["error"].startswith(message), outcome
    assert (outcome["device_error"], outcome["diagnostic"]) == (0, "")
    # The combine kernel ran after the attention kernel, on a device that stays usable.
    assert outcome["launches"][-1] == "dapple::dapple_fwd_splitkv_mla_combine_kernel", outcome["launches"]
