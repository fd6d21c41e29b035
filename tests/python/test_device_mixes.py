"""Calls whose tensors are on two devices: every entry that takes tensors of two arguments, raw or
package, with one tensor argument off the device of the others raises before anything is
launched, with a message naming the argument and both devices. Every pair of CPU, meta and CUDA:
CPU and meta tensors are real and reach the library's own checks (a meta tensor among CPU ones
dispatches to the Meta implementation, which must not launch on them); CUDA tensors are fake
(FakeTensorMode, no GPU needed), whose devices the library's C++ never sees. The cases run in child
interpreters, so a crash fails its case instead of ending the test run."""

import functools
import json
from concurrent.futures import ThreadPoolExecutor
from contextlib import nullcontext

import pytest
import torch
from torch._subclasses.fake_tensor import FakeTensorMode

import dapple_mla
from dapple_mla import emulated
import helpers
from helpers import decoding_batch, plan

DEVICES = {"cpu": "cpu", "meta": "meta", "cuda": "cuda:0"}  # as the messages print them


@functools.cache
def inputs():
    """One small decoding step (two sequences, 16 query heads) over a per-tensor FP8 cache, so
    that every decode entry takes k_scale, with its results' buffers."""
    q, k_cache, block_table, seqlens = decoding_batch([70, 130], 1, 16)
    metadata, splits = plan(q, k_cache, seqlens)
    codes, k_scale = dapple_mla.quantize_kv_cache(k_cache, "per_tensor")
    cu_seqlens_q = torch.tensor([0, 1, 2], dtype=torch.int32)
    varlen_plan = dapple_mla.get_mla_metadata_varlen(seqlens, cu_seqlens_q, 16, 1)
    kv = torch.randn(3, 576).bfloat16()
    return dict(q=q, k_cache=k_cache, block_table=block_table, seqlens=seqlens, metadata=metadata, splits=splits,
                codes=codes, k_scale=k_scale, cu_seqlens_q=cu_seqlens_q, varlen_plan=varlen_plan, kv=kv,
                out=torch.empty(2, 1, 16, 512, dtype=torch.bfloat16), lse=torch.empty(2, 16, 1))


RAW_STEP = ("q", "kcache", "vcache", "block_table", "seqlens_k", "tile_scheduler_metadata", "num_splits")


def raw_step(ops):
    def call(q, kcache, vcache, block_table, seqlens_k, tile_scheduler_metadata, num_splits):
        return ops().mha_fwd_kvcache_mla(q, kcache, vcache, 512, seqlens_k, block_table, 0.05, False,
                                         tile_scheduler_metadata, num_splits)
    return call


def varlen_decode_tensors(t):
    metadata, splits = t["varlen_plan"]
    return (t["q"][:, 0], t["codes"], t["block_table"], t["seqlens"], t["cu_seqlens_q"], metadata, splits, t["k_scale"],
            t["out"][:, 0], t["lse"][..., 0].t())


ENTRIES = {  # entry: (its tensor arguments in the order their devices are checked, their values of the
    #                  inputs t, the call of them by name, the error type)
    "emulated.ops.mha_fwd_kvcache_mla": (
        RAW_STEP, lambda t: (t["q"], t["k_cache"], t["k_cache"][..., :512], t["block_table"], t["seqlens"],
                             t["metadata"], t["splits"]),
        raw_step(lambda: emulated.ops), RuntimeError),
    "ops.mha_fwd_kvcache_mla": (
        RAW_STEP, lambda t: (t["q"], t["k_cache"], t["k_cache"][..., :512], t["block_table"], t["seqlens"],
                             t["metadata"], t["splits"]),
        raw_step(lambda: dapple_mla.ops), RuntimeError),
    "mla_decode_with_kvcache": (
        ("q", "k_cache", "block_table", "cache_seqlens", "tile_scheduler_metadata", "num_splits", "k_scale", "out",
         "lse"),
        lambda t: (t["q"], t["codes"], t["block_table"], t["seqlens"], t["metadata"], t["splits"], t["k_scale"],
                   t["out"], t["lse"]),
        lambda **a: dapple_mla.mla_decode_with_kvcache(head_dim_v=512, **a), RuntimeError),
    "get_mla_metadata_varlen": (
        ("cache_seqlens", "cu_seqlens_q"), lambda t: (t["seqlens"], t["cu_seqlens_q"]),
        lambda **a: dapple_mla.get_mla_metadata_varlen(num_heads_q=16, num_heads_k=1, **a), RuntimeError),
    "mla_decode_varlen": (
        ("q", "k_cache", "block_table", "cache_seqlens", "cu_seqlens_q", "tile_scheduler_metadata", "num_splits",
         "k_scale", "out", "lse"),
        varlen_decode_tensors,
        lambda **a: dapple_mla.mla_decode_varlen(max_seqlen_q=1, head_dim_v=512, **a), RuntimeError),
    "mla_decode_sparse": (
        ("q", "k_cache", "indices", "k_scale", "out", "lse"),
        lambda t: (t["q"], t["codes"], t["block_table"][:, None, :] * 64, t["k_scale"], t["out"], t["lse"]),
        dapple_mla.mla_decode_sparse, RuntimeError),
    "write_kv_cache": (
        ("k_cache", "slot_mapping", "latent", "rope", "k_scale"),
        lambda t: (t["codes"], torch.arange(3, dtype=torch.int32), t["kv"][:, :512], t["kv"][:, 512:], t["k_scale"]),
        dapple_mla.write_kv_cache, RuntimeError),
    "quantize_kv_cache": (
        ("k_cache", "k_scale"), lambda t: (t["k_cache"], t["k_scale"]),
        lambda **a: dapple_mla.quantize_kv_cache(layout="per_tensor", **a), ValueError),
    "dequantize_kv_cache": (
        ("k_cache", "k_scale"), lambda t: (t["codes"], t["k_scale"]), dapple_mla.dequantize_kv_cache, ValueError),
}
MIXES = [(base, other) for base in DEVICES for other in DEVICES if other != base]


def real_library_loads():
    try:
        dapple_mla.ops
    except ImportError:
        return False
    return True


CASES = [(entry, name, base, other) for entry, (names, _, _, _) in ENTRIES.items() for name in names
         for base, other in MIXES if real_library_loads() or not entry.startswith("ops.")]


def case_id(case):
    entry, name, base, other = case
    return f"{entry}-{name}-{base}-{other}"


def run_cases(ids):
    """In the child: runs each case, the entry's tensors on `base` but the one named on `other`,
    and prints what became of it as JSON."""
    for case in CASES:
        if case_id(case) not in ids:
            continue
        entry, moved, base, other = case
        names, values, call, _ = ENTRIES[entry]
        tensors = dict(zip(names, values(inputs())))
        emulated.clear()
        mode = FakeTensorMode() if "cuda" in (base, other) else None
        with mode or nullcontext():
            # Fake tensors are made from the real ones on the CPU; meta copies carry the shapes only.
            place = (lambda t, device: mode.from_tensor(t).to(device)) if mode else (lambda t, device: t.to(device))
            placed = {name: place(t, other if name == moved else base) for name, t in tensors.items()}
            try:
                call(**placed)
                outcome = {"error": None}
            except Exception as error:  # noqa: BLE001  (the type is what the parent checks)
                outcome = {"error": type(error).__name__, "message": str(error).splitlines()[0]}
        outcome.update(id=case_id(case), launches=len(emulated.launch_log()), device_error=emulated.synchronize())
        print(json.dumps(outcome), flush=True)


def run_in_child(ids):
    return helpers.run_in_child(__name__, "run_cases", ids)


def outcomes_of(ids):
    """The outcomes of the cases `ids`: a child runs them in turn; after a crash a new child runs
    those after the one it crashed in, which is reported with the child's end."""
    found = {}
    while ids:
        child = run_in_child(ids)
        for line in child.stdout.splitlines():
            if line.startswith("{"):
                outcome = json.loads(line)
                found[outcome["id"]] = outcome
        ids = [case for case in ids if case not in found]
        if ids:
            found[ids.pop(0)] = {"crash": f"the child ended with {child.returncode}: {child.stderr[-2000:]}"}
    return found


@pytest.fixture(scope="module")
def outcomes():
    """Every case's outcome, from two children (most of a child's time is importing torch)."""
    ids = [case_id(case) for case in CASES]
    with ThreadPoolExecutor(max_workers=2) as pool:
        halves = list(pool.map(outcomes_of, [ids[0::2], ids[1::2]]))
    return halves[0] | halves[1]


def expected_message(entry, moved, base, other):
    """The operators check every tensor against the first: moving that one, the second fails."""
    first, second = ENTRIES[entry][0][:2]
    if moved == first:
        return f"{second} must be on the device of {first} ({DEVICES[other]}), got {DEVICES[base]}"
    return f"{moved} must be on the device of {first} ({DEVICES[base]}), got {DEVICES[other]}"


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_device_mix_raises_naming_the_argument_and_both_devices(outcomes, case):
    outcome = outcomes[case_id(case)]
    assert "crash" not in outcome, outcome["crash"]
    assert (outcome["error"], outcome.get("message")) == (ENTRIES[case[0]][3].__name__, expected_message(*case))
    assert (outcome["launches"], outcome["device_error"]) == (0, 0)
