"""The README's usage example runs as written on the emulated device (only its device string
changed to "cpu"), its plans fit the lengths of every call, and every call matches the float64
reference."""

import re
from pathlib import Path

import torch

import dapple_mla
from dapple_mla.reference import mla_decode_reference
from helpers import tolerances

README = Path(__file__).resolve().parents[2] / "README.md"
MARKER = '<!-- tests/python/test_readme.py runs this example with device = "cpu" -->'


def readme_example() -> str:
    text = README.read_text()
    assert text.count(MARKER) == 1, f"README.md needs exactly one {MARKER!r}"
    block = re.match(r"\s*```python\n(.*?)^```", text[text.index(MARKER) + len(MARKER):], flags=re.S | re.M)
    assert block, "the marker must stand right before a python block"
    source = block.group(1)
    assert source.count('device = "cuda"') == 1
    return source.replace('device = "cuda"', 'device = "cpu"')


def test_readme_example_runs_and_matches_the_reference(monkeypatch):
    decode = dapple_mla.mla_decode_with_kvcache
    calls = []

    def checked(q, k_cache, block_table, cache_seqlens, head_dim_v, metadata, splits, **options):
        # validate: a plan that does not belong to these lengths is refused.
        out, lse = decode(q, k_cache, block_table, cache_seqlens, head_dim_v, metadata, splits,
                          **{**options, "validate": True})
        # The example changes its lengths in place after the call: keep them as they were.
        calls.append((q, k_cache, block_table, cache_seqlens.clone(), head_dim_v, options, out, lse))
        return out, lse

    monkeypatch.setattr(dapple_mla, "mla_decode_with_kvcache", checked)
    exec(compile(readme_example(), f"{README} (usage example)", "exec"), {"__name__": "readme_example"})

    assert calls, "the example decodes nothing"
    for q, k_cache, block_table, seqlens, head_dim_v, options, out, lse in calls:
        assert options.get("softmax_scale") is not None, "the example must pass the model's softmax_scale"
        causal = options.get("causal", False) and q.shape[1] > 1
        ref_out, ref_lse = mla_decode_reference(q, k_cache, block_table, seqlens, options["softmax_scale"],
                                                causal, head_dim_v)
        atol, rtol = tolerances(q.dtype, k_cache[..., :head_dim_v].float())
        torch.testing.assert_close(out.double(), ref_out, atol=atol, rtol=rtol)
        torch.testing.assert_close(lse.double(), ref_lse, atol=2e-5, rtol=1e-6)
