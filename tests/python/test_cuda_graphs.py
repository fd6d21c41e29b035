"""CUDA graphs on the GPU: one captured decoding step (the planner and several layers) replayed after
the engine changed the lengths, the page table and the queries in place gives the eager calls' bits.
Runs only on a GPU of compute capability 9.0."""

import pytest
import torch

import dapple_mla
from dapple_mla.testing import HEAD_SIZE_V, missing_hopper, paged_inputs

pytestmark = [pytest.mark.gpu, pytest.mark.skipif(missing_hopper() is not None, reason=str(missing_hopper()))]

ROOM = 512  # keys written per sequence: every length below stays within its pages
NUM_LAYERS, SEQLEN_Q, NUM_HEADS = 3, 2, 16
# Lengths of the captured step and of each replay (across page edges, an empty sequence, and a
# sequence long enough to be split), and how far the page-table rows rotate before each replay.
STEPS = [([70, 130, 0, 500], 0), ([71, 131, 1, 501], 1), ([300, 5, 64, 65], 2), ([512, 0, 0, 1], 1)]


@pytest.mark.parametrize("cache_format", [None, "packed", "per_tensor"])
def test_replays_equal_eager_steps(cache_format):
    device = torch.device("cuda")
    layers = [paged_inputs(STEPS[0][0], SEQLEN_Q, NUM_HEADS, cache_format=cache_format, device=device, seed=layer,
                           room=ROOM, spare_pages=0) for layer in range(NUM_LAYERS)]
    # The layers share the step's lengths and page table, as in an engine; every page of every
    # layer's pool holds keys, so any rotation of the rows is a valid table.
    block_table, seqlens = layers[0].block_table, layers[0].cache_seqlens
    queries = [layer.q for layer in layers]

    def step():
        metadata, splits = dapple_mla.get_mla_metadata(seqlens, SEQLEN_Q * NUM_HEADS, 1)
        return [dapple_mla.mla_decode_with_kvcache(q, layer.k_cache, block_table, seqlens, HEAD_SIZE_V, metadata,
                                                   splits, softmax_scale=0.07, causal=True, k_scale=layer.k_scale)
                for q, layer in zip(queries, layers)]

    side = torch.cuda.Stream()
    side.wait_stream(torch.cuda.current_stream())
    with torch.cuda.stream(side):
        step()  # warm-up outside capture, as CUDA graphs need
    torch.cuda.current_stream().wait_stream(side)
    graph = torch.cuda.CUDAGraph()
    with torch.cuda.graph(graph):
        captured = step()

    generator = torch.Generator().manual_seed(1)
    for lengths, rotation in STEPS:
        seqlens.copy_(torch.tensor(lengths, dtype=torch.int32))
        block_table.copy_(block_table.roll(rotation, dims=0))
        for q in queries:
            q.copy_(torch.randn(q.shape, generator=generator))
        graph.replay()
        eager = step()
        torch.cuda.synchronize()
        for layer, ((out, lse), (want_out, want_lse)) in enumerate(zip(captured, eager)):
            assert torch.equal(out, want_out) and torch.equal(lse, want_lse), (lengths, layer)
