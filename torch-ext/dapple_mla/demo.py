"""One decoding step of typical MLA layers, checked against the float64 reference.

    python -m dapple_mla.demo [--small] [--device cuda|cpu]

On a Hopper GPU it runs the real kernels and also reports time, TFLOPS and GB/s; elsewhere it runs
the same kernels on the emulated device (CPU tensors). It prints the scheduler's plan of the first
layer, then per layer the configuration and the largest errors of `out` and `lse`; the exit status
is 1 when any result is outside the tolerance. One layer reads an FP8 cache (packed, or per
tensor with --small), checked against the reference over that cache decoded to bf16, the values
the kernels compute with. The last layer is sparse: every query position attends to a top-k
selection of its sequence's tokens (`mla_decode_sparse`), against the sparse reference.
"""

from __future__ import annotations

import argparse
import sys
import threading
import time
from dataclasses import dataclass

import torch

import dapple_mla
from dapple_mla import fp8
from dapple_mla.reference import mla_decode_reference, mla_decode_sparse_reference
from dapple_mla.sparse import token_slots
from dapple_mla.testing import (HEAD_SIZE, HEAD_SIZE_V, gpu_seconds_per_call, max_errors, missing_hopper, paged_inputs,
                                topk_tokens)


@dataclass
class Layer:
    num_heads: int
    seqlen_q: int
    seqlens: list[int]
    dtype: torch.dtype = torch.bfloat16
    num_heads_k: int = 1
    causal: bool = True
    fp8: str | None = None  # an FP8 cache layout of quantize_kv_cache ("packed", "per_tensor"), bf16 queries
    topk: int = 0  # sparse: each query position attends to topk tokens of its sequence

    def __str__(self) -> str:
        dtype = str(self.dtype).removeprefix("torch.")
        cache = f", FP8 cache ({self.fp8})" if self.fp8 else ""
        mask = f"sparse top-{self.topk}" if self.topk else f"causal={self.causal}"
        return (f"{self.num_heads:3d} query heads / {self.num_heads_k} key head, {self.seqlen_q} query position(s), "
                f"{dtype}{cache}, {mask}, key lengths {self.seqlens}")


LAYERS = [
    Layer(128, 1, [1, 127, 640, 1500, 4000]),
    Layer(128, 2, [1, 127, 640, 1500, 4000]),
    Layer(16, 1, [3000, 64, 65, 900], dtype=torch.float16),
    Layer(16, 2, [3000, 64, 65, 900]),
    Layer(128, 1, [1, 127, 640, 1500, 4000], fp8="packed"),
    Layer(128, 2, [1, 127, 640, 1500, 4000], fp8="packed", causal=False, topk=2048),
]
SMALL_LAYERS = [
    Layer(128, 1, [1, 200, 70]),
    Layer(16, 2, [130, 0, 64], dtype=torch.float16),
    Layer(16, 1, [1, 200, 70], fp8="per_tensor"),
    Layer(64, 2, [1, 200, 70], fp8="packed", causal=False, topk=100),
]


def print_plan(metadata: torch.Tensor, splits: torch.Tensor) -> None:
    rows = metadata.cpu()[:, :5].tolist()
    print(f"  scheduler plan: {len(rows)} partitions (empty ones not shown)")
    print("    partition | start seq | start token | end seq | end token | first split")
    for p, (start_seq, start_token, end_seq, end_token, split) in enumerate(rows):
        if start_seq <= end_seq:
            print(f"    {p:9d} | {start_seq:9d} | {start_token:11d} | {end_seq:7d} | {end_token:9d} | {split:11d}")
    offsets = splits.cpu().tolist()
    print(f"  split offsets: {offsets} (sequence b's partial results go to slots num_splits[b] .. num_splits[b+1] - 1)")


def with_progress(label: str, work):
    """Runs `work()` while a line shows the elapsed time (the emulated kernels take seconds)."""
    done = threading.Event()
    start = time.monotonic()
    interactive = sys.stdout.isatty()

    def show():
        while not done.wait(0.2):
            print(f"\r  {label} ... {time.monotonic() - start:5.1f} s", end="", flush=True)

    ticker = threading.Thread(target=show, daemon=True) if interactive else None
    if ticker:
        ticker.start()
    try:
        result = work()
    finally:
        done.set()
        if ticker:
            ticker.join()
    print(f"\r  {label} ... {time.monotonic() - start:5.1f} s")
    return result


def gpu_timing(layer: Layer, call) -> str:
    seconds = gpu_seconds_per_call(call)
    keys = sum(min(n, layer.topk) for n in layer.seqlens) * layer.seqlen_q if layer.topk else sum(layer.seqlens)
    flops = 2 * layer.seqlen_q * layer.num_heads * keys * (HEAD_SIZE + HEAD_SIZE_V)
    element = torch.finfo(layer.dtype).bits // 8
    key_bytes = {None: element * HEAD_SIZE, "packed": fp8.PACKED_ROW_BYTES, "per_tensor": HEAD_SIZE}[layer.fp8]
    moved = (keys * layer.num_heads_k * key_bytes
             + element * len(layer.seqlens) * layer.seqlen_q * layer.num_heads * (HEAD_SIZE + HEAD_SIZE_V))
    return f"{seconds * 1e6:8.1f} us, {flops / seconds / 1e12:6.1f} TFLOPS, {moved / seconds / 1e9:7.1f} GB/s"


def main() -> int:
    parser = argparse.ArgumentParser(description="One decoding step of MLA layers, checked against the reference.")
    parser.add_argument("--small", action="store_true", help="short layers (a quick check)")
    parser.add_argument("--device", choices=["cuda", "cpu"],
                        help="default: cuda when the current GPU has compute capability 9.0")
    args = parser.parse_args()
    missing = missing_hopper()
    if args.device == "cuda" and missing:
        sys.exit(f"demo: --device cuda: {missing}; --device cpu runs the demo on the emulated device")
    on_gpu = args.device == "cuda" or (args.device is None and not missing)
    device = torch.device("cuda" if on_gpu else "cpu")
    if on_gpu:
        props = torch.cuda.get_device_properties(device)
        print(f"device: {props.name}, compute capability {props.major}.{props.minor}, {props.multi_processor_count} SMs")
    else:
        emulated = dapple_mla.emulated.device_properties()
        print(f"device: emulated Hopper, compute capability {emulated['major']}.{emulated['minor']}, "
              f"{emulated['sm_count']} SMs (CPU tensors; {missing or '--device cpu'})")

    generator = torch.Generator().manual_seed(2026)
    all_ok = True
    for index, layer in enumerate(SMALL_LAYERS if args.small else LAYERS):
        print(f"layer {index}: {layer}")
        # Pages from a pool in shuffled order, NaN in every row no call reads.
        q, k_cache, block_table, seqlens, k_scale = paged_inputs(
            layer.seqlens, layer.seqlen_q, layer.num_heads, layer.num_heads_k, dtype=layer.dtype,
            cache_format=layer.fp8, device=device, seed=generator)
        if layer.topk:
            # The layer's top-k token positions, as the cache slots the call takes; it plans itself.
            indices = token_slots(topk_tokens(layer.seqlens, layer.seqlen_q, layer.topk, device=device,
                                              seed=generator), block_table, k_cache.shape[1])
        else:
            metadata, splits = dapple_mla.get_mla_metadata(
                seqlens, layer.seqlen_q * layer.num_heads // layer.num_heads_k, layer.num_heads_k)
            if index == 0:
                print_plan(metadata, splits)

        def call():
            if layer.topk:
                return dapple_mla.mla_decode_sparse(q, k_cache, indices, HEAD_SIZE_V, k_scale=k_scale)
            return dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, HEAD_SIZE_V,
                                                      metadata, splits, causal=layer.causal, k_scale=k_scale)

        out, lse = with_progress("decoding step", call)
        if not on_gpu and dapple_mla.emulated.synchronize() != 0:
            print(f"  emulated device error: {dapple_mla.emulated.last_diagnostic()}")
            return 1
        # An FP8 cache is compared as the kernels compute with it: decoded to bf16.
        keys = k_cache.cpu() if layer.fp8 is None else dapple_mla.dequantize_kv_cache(
            k_cache.cpu(), None if k_scale is None else k_scale.cpu())
        if layer.topk:
            ref_out, ref_lse = mla_decode_sparse_reference(q.cpu(), keys, indices.cpu(), HEAD_SIZE**-0.5, HEAD_SIZE_V)
        else:
            ref_out, ref_lse = mla_decode_reference(q.cpu(), keys, block_table.cpu(), seqlens.cpu(),
                                                    HEAD_SIZE**-0.5, layer.causal and layer.seqlen_q > 1, HEAD_SIZE_V)
        out_error, lse_error, ok = max_errors(layer.dtype, out.cpu(), lse.cpu(), ref_out, ref_lse,
                                              keys[..., :HEAD_SIZE_V])
        all_ok &= ok
        timing = f", {gpu_timing(layer, call)}" if on_gpu else ""
        print(f"  max |out - ref| = {out_error:.2e}, max |lse - ref| = {lse_error:.2e}: "
              f"{'ok' if ok else 'WRONG'}{timing}")
    print("all results within tolerance" if all_ok else "some results are WRONG")
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
