"""Wall time of one decoding layer on the emulated device, on one worker thread and on many.

    python bench/emu_layer_bench.py [--threads N] [--repeat R]

Each layer (4 sequences, 128 query heads, 1 key head, one query position, about 2000 keys each on
average) runs R times on one worker and R times on N workers (default: every CPU the process may
use); the best time of each is reported with their ratio, beside the float64 reference in plain
PyTorch. Every run must give the same bits and the same global traffic as the first, else the
exit status is 1.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import torch

import dapple_mla
from dapple_mla import emulated
from dapple_mla.reference import mla_decode_reference
from dapple_mla.testing import HEAD_SIZE, HEAD_SIZE_V, paged_inputs

NUM_HEADS = 128
LAYERS = {
    "lengths 1, 700, 2048, 4000": [1, 700, 2048, 4000],
    "lengths 4 x 2000": [2000] * 4,
}


def run(inputs, plan):
    """One decoding step: its results, its global traffic and its wall time."""
    q, k_cache, block_table, seqlens = inputs
    emulated.reset_traffic()
    start = time.perf_counter()
    out, lse = dapple_mla.mla_decode_with_kvcache(q, k_cache, block_table, seqlens, HEAD_SIZE_V, *plan)
    seconds = time.perf_counter() - start
    if emulated.synchronize() != 0:
        sys.exit(f"emulated device error: {emulated.last_diagnostic()}")
    return (out, lse), emulated.traffic(), seconds


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)),
                        help="worker threads of the parallel runs (default: the CPUs this process may use)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per thread count (best one counts)")
    args = parser.parse_args()
    print(f"emulated decoding layer: 1 worker thread against {args.threads}, best of {args.repeat} "
          f"(load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs)")
    print(f"  {'layer':28s} {'1 thread':>9s} {f'{args.threads} threads':>11s} {'speed-up':>9s} {'float64 reference':>18s}")
    same = True
    for name, seqlens in LAYERS.items():
        inputs = paged_inputs(seqlens, 1, NUM_HEADS, seed=7)[:4]
        plan = dapple_mla.get_mla_metadata(inputs[3], NUM_HEADS, 1)
        first = None
        best = {}
        for threads in (1, args.threads):
            emulated.set_threads(threads)
            for _ in range(args.repeat):
                results, traffic, seconds = run(inputs, plan)
                best[threads] = min(best.get(threads, seconds), seconds)
                if first is None:
                    first = results, traffic
                elif traffic != first[1] or not all(torch.equal(a, b) for a, b in zip(results, first[0])):
                    print(f"  {name}: {threads} threads gave other bits or traffic than the first run")
                    same = False
        emulated.set_threads()
        start = time.perf_counter()
        mla_decode_reference(*inputs, HEAD_SIZE**-0.5, False, HEAD_SIZE_V)
        reference = time.perf_counter() - start
        print(f"  {name:28s} {best[1]:8.2f}s {best[args.threads]:10.2f}s {best[1] / best[args.threads]:8.1f}x "
              f"{reference:17.2f}s")
    print("results and traffic identical for every run" if same else "RUNS DIFFER")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
