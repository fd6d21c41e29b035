"""Mistakes an engine makes calling the public functions: each raises the error of its kind (a
TypeError for an argument of the wrong Python type, a RuntimeError for a value the operators
refuse) with a message that names the argument at fault in the functions' own names, launches no
attention kernel and leaves the device usable. The cases run in child interpreters, so a crash
fails its case instead of ending the test run."""

import json
from concurrent.futures import ThreadPoolExecutor

import pytest
import torch

import dapple_mla
from dapple_mla import emulated
import helpers
from helpers import decoding_batch, plan

ATTENTION_KERNELS = {"dapple::dapple_fwd_splitkv_mla_kernel", "dapple::dapple_fwd_splitkv_mla_combine_kernel"}


def step(t, **changes):
    """A decoding step of the inputs `t` with some arguments changed."""
    args = dict(q=t["q"], k_cache=t["k_cache"], block_table=t["block_table"], cache_seqlens=t["seqlens"],
                head_dim_v=512, tile_scheduler_metadata=t["metadata"], num_splits=t["splits"])
    args.update(changes)
    return dapple_mla.mla_decode_with_kvcache(**args)


def other_capability(t):
    emulated.set_device(major=8, minor=9)
    step(t)


MISTAKES = {  # case: (call of the inputs t, error type, text the message contains)
    # Arguments of the wrong Python type.
    "block_table_none": (lambda t: step(t, block_table=None), TypeError, "block_table must be a tensor, got NoneType"),
    "q_none": (lambda t: step(t, q=None), TypeError, "q must be a tensor, got NoneType"),
    "plan_as_a_list": (lambda t: step(t, tile_scheduler_metadata=t["metadata"].tolist()), TypeError,
                       "tile_scheduler_metadata must be a tensor, got list"),
    "head_dim_v_float": (lambda t: step(t, head_dim_v=512.0), TypeError, "head_dim_v must be an int, got 512.0 (float)"),
    "causal_none": (lambda t: step(t, causal=None), TypeError, "causal must be a bool, got None (NoneType)"),
    "validate_string": (lambda t: step(t, validate="yes"), TypeError, "validate must be a bool, got 'yes' (str)"),
    "k_scale_number": (lambda t: step(t, k_scale=0.5), TypeError, "k_scale must be a tensor or None, got float"),
    "out_array": (lambda t: step(t, out=[0.0]), TypeError, "out must be a tensor or None, got list"),
    "lengths_as_a_list": (lambda t: dapple_mla.get_mla_metadata([70, 130], 16, 1), TypeError,
                          "cache_seqlens must be a tensor, got list"),
    "heads_float": (lambda t: dapple_mla.get_mla_metadata(t["seqlens"], 16.0, 1), TypeError,
                    "num_heads_per_head_k must be an int, got 16.0 (float)"),
    "plan_validate_none": (lambda t: dapple_mla.get_mla_metadata(t["seqlens"], 16, 1, validate=None), TypeError,
                           "validate must be a bool, got None (NoneType)"),
    # Values refused, named as the functions name them.
    "q_of_512_channels": (lambda t: step(t, q=t["q"][..., :512]), RuntimeError,
                          "q must have 576 channels per head (512 latent, 64 rotary), got shape [2, 1, 16, 512]"),
    "q_of_3_dimensions": (lambda t: step(t, q=t["q"][0]), RuntimeError,
                          "q must have 4 dimensions (batch_size, seqlen_q, num_heads_q, 576), got shape [1, 16, 576]"),
    "k_cache_of_3_dimensions": (lambda t: step(t, k_cache=t["k_cache"][:, :, 0]), RuntimeError,
                                "k_cache must have 4 dimensions (num_blocks, page_block_size, num_heads_k, row), "
                                "got shape [6, 64, 576]"),
    "k_cache_fp16": (lambda t: step(t, k_cache=t["k_cache"].half()), RuntimeError,
                     "k_cache must have the dtype of q (BFloat16), got Half"),
    "q_float32": (lambda t: step(t, q=t["q"].float(), k_cache=t["k_cache"].float()), RuntimeError,
                  "q must have dtype torch.bfloat16 or torch.float16, got Float"),
    "k_cache_of_no_head": (lambda t: step(t, k_cache=t["k_cache"][:, :, :0]), RuntimeError,
                           "k_cache must have at least one key head, got num_heads_k = 0"),
    "heads_not_a_multiple": (lambda t: step(t, k_cache=t["k_cache"].repeat(1, 1, 3, 1)), RuntimeError,
                             "the query heads of q must be a multiple of the key heads of k_cache, got "
                             "num_heads_q = 16 and num_heads_k = 3"),
    "page_size_48": (lambda t: step(t, k_cache=t["k_cache"][:, :48]), RuntimeError,
                     "page_block_size of k_cache must be a power of two from 1 to 256, got 48"),
    "head_dim_v_576": (lambda t: step(t, head_dim_v=576), RuntimeError, "head_dim_v must be 512, got 576"),
    "block_table_int64": (lambda t: step(t, block_table=t["block_table"].long()), RuntimeError,
                          "block_table must have dtype torch.int32"),
    "block_table_of_one_row": (lambda t: step(t, block_table=t["block_table"][:1]), RuntimeError,
                               "block_table must have shape (batch_size, max_num_blocks_per_seq), got shape [1, 3] "
                               "with batch_size = 2"),
    "lengths_int64": (lambda t: step(t, cache_seqlens=t["seqlens"].long()), RuntimeError,
                      "cache_seqlens must have dtype int32"),
    "plan_of_int64_lengths": (lambda t: dapple_mla.get_mla_metadata(t["seqlens"].long(), 16, 1), RuntimeError,
                              "cache_seqlens must have dtype torch.int32, got Long"),
    "plan_of_a_row_of_lengths": (lambda t: dapple_mla.get_mla_metadata(t["seqlens"].view(1, -1), 16, 1), RuntimeError,
                                 "cache_seqlens must have shape (batch_size), got shape [1, 2]"),
    "plan_of_no_key_head": (lambda t: dapple_mla.get_mla_metadata(t["seqlens"], 16, 0), RuntimeError,
                            "num_heads_k must be positive, got 0"),
    "lengths_on_meta": (lambda t: dapple_mla.get_mla_metadata(t["seqlens"].to("meta"), 16, 1), RuntimeError,
                        "not on meta"),
    "q_on_meta": (lambda t: step(t, q=t["q"].to("meta")), RuntimeError,
                  "k_cache must be on the device of q (meta), got cpu"),
    "k_cache_on_meta": (lambda t: step(t, k_cache=t["k_cache"].to("meta")), RuntimeError,
                        "k_cache must be on the device of q (cpu), got meta"),
    "another_capability": (other_capability, RuntimeError,
                           "dapple_mla's kernels are built for compute capability 9.0 (sm_90a, Hopper), but the "
                           "current device has compute capability 8.9"),
    "scale_nan": (lambda t: step(t, softmax_scale=float("nan")), RuntimeError,
                  "softmax_scale must be positive and finite in float32, got nan"),
    # FP8 caches and their scale.
    "packed_cache_with_k_scale": (lambda t: step(t, k_cache=dapple_mla.quantize_kv_cache(t["k_cache"]),
                                                 k_scale=torch.ones(1)), RuntimeError,
                                  "k_cache must be bf16 or fp16 with last extent 576 (the dtype of q), torch.uint8 "
                                  "with last extent 656 (packed FP8) or torch.float8_e4m3fn with last extent 576 and a "
                                  "k_scale (per-tensor FP8); got dtype Byte and last extent 656, with k_scale"),
    "per_tensor_cache_without_k_scale": (lambda t: step(t, k_cache=dapple_mla.quantize_kv_cache(t["k_cache"], "per_tensor")[0]),
                                         RuntimeError, "got dtype Float8_e4m3fn and last extent 576, without k_scale"),
    "fp8_cache_with_fp16_q": (lambda t: step(t, q=t["q"].half(), k_cache=dapple_mla.quantize_kv_cache(t["k_cache"])),
                              RuntimeError, "FP8 key caches take bf16 queries, got q of dtype Half"),
    "k_scale_float64": (lambda t: step(t, k_cache=dapple_mla.quantize_kv_cache(t["k_cache"], "per_tensor")[0],
                                       k_scale=torch.ones(1, dtype=torch.float64)), RuntimeError,
                        "k_scale must be a float32 tensor of one element, got dtype Double and shape [1]"),
    # Output buffers.
    "out_of_another_shape": (lambda t: step(t, out=t["q"].new_empty(2, 1, 16, 576)), RuntimeError,
                             "out must have shape (batch_size, seqlen_q, num_heads_q, head_dim_v) = (2, 1, 16, 512), "
                             "got [2, 1, 16, 576]"),
    "out_float32": (lambda t: step(t, out=torch.empty(2, 1, 16, 512)), RuntimeError,
                    "out must have the dtype of q (BFloat16), got Float"),
    "lse_bf16": (lambda t: step(t, lse=torch.empty(2, 16, 1, dtype=torch.bfloat16)), RuntimeError,
                 "lse must have dtype torch.float32, got BFloat16"),
    "lse_of_another_shape": (lambda t: step(t, lse=torch.empty(2, 1, 16)), RuntimeError,
                             "lse must have shape (batch_size, num_heads_q, seqlen_q) = (2, 16, 1), got [2, 1, 16]"),
    "out_on_meta": (lambda t: step(t, out=t["q"].new_empty(2, 1, 16, 512, device="meta")), RuntimeError,
                    "out must be on the device of q (cpu), got meta"),
    "out_expanded": (lambda t: step(t, out=t["q"].new_empty(1, 1, 16, 512).expand(2, 1, 16, 512)), RuntimeError,
                     "out must not have elements that share memory (an expanded view), got strides [0, 8192, 512, 1]"),
    "out_for_a_q_that_requires_grad": (lambda t: step(t, q=t["q"].clone().requires_grad_(), out=torch.empty_like(t["q"][..., :512])),
                                       RuntimeError, "with out= or lse= has no backward, but q or k_cache requires grad"),
    "out_over_q": (lambda t: step(t, out=t["q"][..., :512]), RuntimeError, "out must not share memory with q"),
    "out_over_lse": (lambda t: step(t, out=(buffer := torch.empty(2 * 16 * 512 + 32, dtype=torch.bfloat16))[:16384].view(2, 1, 16, 512),
                                    lse=buffer[-64:].view(torch.float32).view(2, 16, 1)), RuntimeError,
                     "out and lse must not share memory"),
    # Lengths a planner or a step refuses with validate (the trial's negative length).
    "plan_of_a_negative_length": (lambda t: dapple_mla.get_mla_metadata(torch.tensor([5, -100000, 130], dtype=torch.int32),
                                                                         16, 1, validate=True), RuntimeError,
                                  "cache_seqlens[1] = -100000 is negative"),
    "step_over_a_negative_length": (lambda t: step(t, cache_seqlens=torch.tensor([70, -100000], dtype=torch.int32),
                                                   validate=True), RuntimeError, "cache_seqlens[1] = -100000 is negative"),
}


def run_cases(names):
    """In the child: runs each case on fresh inputs and prints what became of it as JSON, then
    whether a clean step gives the bits it gave before the case."""
    q, k_cache, block_table, seqlens = decoding_batch([70, 130], 1, 16)
    metadata, splits = plan(q, k_cache, seqlens)
    inputs = dict(q=q, k_cache=k_cache, block_table=block_table, seqlens=seqlens, metadata=metadata, splits=splits)
    before = step(inputs)
    for name in names:
        call, _, _ = MISTAKES[name]
        emulated.clear()
        try:
            call(dict(inputs))
            outcome = {"error": None}
        except Exception as error:  # noqa: BLE001  (the type is what the parent checks)
            outcome = {"error": type(error).__name__, "message": str(error)}
        launches = [entry["kernel"].split("<")[0] for entry in emulated.launch_log()]
        outcome.update(name=name, attention=[k for k in launches if k in ATTENTION_KERNELS],
                       device_error=emulated.synchronize())
        emulated.clear()
        emulated.set_device()
        outcome.update(usable=all(map(torch.equal, before, step(inputs))) and emulated.synchronize() == 0)
        print(json.dumps(outcome), flush=True)


def run_in_child(names):
    return helpers.run_in_child(__name__, "run_cases", names)


@pytest.fixture(scope="module")
def outcomes():
    """Every case's outcome, from two children (most of a child's time is importing torch)."""
    names = list(MISTAKES)
    with ThreadPoolExecutor(max_workers=2) as pool:
        children = list(pool.map(run_in_child, [names[0::2], names[1::2]]))
    found = {}
    for child in children:
        for line in child.stdout.splitlines():
            if line.startswith("{"):
                outcome = json.loads(line)
                found[outcome["name"]] = outcome
        found.setdefault("_stderr", "")
        found["_stderr"] += child.stderr[-2000:]
    return found


@pytest.mark.parametrize("name", MISTAKES)
def test_mistake_raises_naming_the_argument(outcomes, name):
    assert name in outcomes, f"the child ended before the case: {outcomes['_stderr']}"
    outcome = outcomes[name]
    _, error, text = MISTAKES[name]
    assert outcome["error"] == error.__name__, outcome
    assert text in outcome["message"], outcome["message"]
    assert outcome["attention"] == [] and outcome["device_error"] == 0
    assert outcome["usable"]
