"""The cache writer on the emulated device and on a GPU (the device lane): every format against an
encoder written here from the byte layout (and against quantize_kv_cache), decoding a written cache
against one built directly, slots past the cache and repeated slots with and without validation,
the argument refusals, and the operator under opcheck and torch.compile. The traffic, the
emulator's diagnostics and its race check of repeated slots are the emulated device's own; a slot
past the cache runs in a child interpreter on a GPU, whose context does not survive the fault."""

import math

import pytest
import torch
from torch.library import opcheck
from torch.testing._internal.optests.generate_tests import ALL_TEST_UTILS

import dapple_mla
from dapple_mla import emulated
from helpers import ext_ops, plan, written_and_direct_caches

WIDTH = {"bf16": 576, "fp16": 576, "packed": 656, "per_tensor": 576}
CACHE_DTYPE = {"bf16": torch.bfloat16, "fp16": torch.float16, "packed": torch.uint8,
               "per_tensor": torch.float8_e4m3fn}


def e4m3_value(code: int) -> float:
    """float8 e4m3, finite-only variant: bias 7, subnormals at exponent field 0, S.1111.111 NaN."""
    exponent, mantissa = (code >> 3) & 0xF, code & 0x7
    magnitude = mantissa * 2.0**-9 if exponent == 0 else (1 + mantissa / 8) * 2.0 ** (exponent - 7)
    return -magnitude if code & 0x80 else magnitude


# The finite non-negative values, ascending with their codes 0x00 .. 0x7E.
E4M3_VALUES = torch.tensor([e4m3_value(code) for code in range(0x7F)], dtype=torch.float64)


def e4m3_codes(quotient: torch.Tensor) -> torch.Tensor:
    """The codes of float32 quotients: the nearest finite value, ties to the even code, magnitudes
    past 448 saturated; the sign bit from the quotient's."""
    magnitude = quotient.double().abs()
    above = torch.searchsorted(E4M3_VALUES, magnitude).clamp(1, 0x7E)
    below = above - 1
    down, up = magnitude - E4M3_VALUES[below], E4M3_VALUES[above] - magnitude
    take_up = (up < down) | ((up == down) & (above % 2 == 0))
    code = torch.where(magnitude >= 448, 0x7E, torch.where(take_up, above, below))
    return (code | torch.where(quotient.signbit(), 0x80, 0)).to(torch.uint8)


def encode(fmt: str, latent: torch.Tensor, rope: torch.Tensor, k_scale: torch.Tensor | None) -> torch.Tensor:
    """Cache rows (N, width) of the tokens, built from the byte layout of each format."""
    if fmt in ("bf16", "fp16"):
        return torch.cat([latent, rope], dim=1)
    if fmt == "per_tensor":
        return e4m3_codes(torch.cat([latent, rope], dim=1).float() / k_scale).view(torch.float8_e4m3fn)
    groups = latent.float().reshape(-1, 4, 128)
    amax = groups.abs().amax(dim=-1)
    scales = torch.where(amax > 0, amax / 448, 1.0)  # float32, as the layout defines them
    codes = e4m3_codes(groups / scales[..., None]).reshape(-1, 512)
    return torch.cat([codes, scales.view(torch.uint8), rope.bfloat16().view(torch.uint8)], dim=1)


def tokens(n: int, dtype: torch.dtype, seed: int = 0) -> tuple[torch.Tensor, torch.Tensor]:
    """latent and rope as the two parts of one (n, 576) projection, at magnitudes from 2^-20 to
    2^6 per token: codes of every binade, subnormal ones included. Token 1's second latent group
    is zero (the packed format's scale 1.0), token 2 holds a -0.0."""
    generator = torch.Generator().manual_seed(seed)
    kv = torch.randn(n, 576, generator=generator) * 2.0 ** torch.linspace(-20, 6, n)[:, None]
    kv[1, 128:256] = 0
    kv[2, 7] = -0.0
    kv = kv.to(dtype)
    return kv[:, :512], kv[:, 512:]


def strided_cache(fmt: str, num_pages: int, page_size: int, device) -> torch.Tensor:
    """A cache of random bytes whose rows are 16 bytes apart more than their width (a view)."""
    storage = torch.randint(0, 256, (num_pages, page_size, 1, WIDTH[fmt] * 2 + 32), dtype=torch.uint8,
                            generator=torch.Generator().manual_seed(1)).to(device)
    if CACHE_DTYPE[fmt].itemsize == 2:
        storage[..., 1::2] &= 0x3F  # finite 16-bit patterns, so equality means bit equality
        return storage.view(CACHE_DTYPE[fmt])[..., :WIDTH[fmt]]
    return storage[..., :WIDTH[fmt]].view(CACHE_DTYPE[fmt])


WRITES = [  # format, input dtype, slot dtype
    ("bf16", torch.bfloat16, torch.int32),
    ("fp16", torch.float16, torch.int64),
    ("packed", torch.bfloat16, torch.int64),
    ("packed", torch.float16, torch.int32),
    ("per_tensor", torch.bfloat16, torch.int32),
    ("per_tensor", torch.float16, torch.int64),
]


# make sanitize: the writer's two FP8 encodings, of bf16 and of fp16 tokens.
SANITIZED = {("packed", torch.bfloat16, torch.int64), ("per_tensor", torch.float16, torch.int64)}


@pytest.mark.parametrize("fmt, dtype, slot_dtype", [pytest.param(*w, marks=[pytest.mark.sanitize] if w in SANITIZED
                                                                  else []) for w in WRITES])
def test_writes_every_format(fmt, dtype, slot_dtype, device):
    num_pages, page_size = 5, 16
    latent, rope = tokens(24, dtype)
    cache = strided_cache(fmt, num_pages, page_size, device)
    # Shuffled slots over every page, with padding tokens among them.
    slots = torch.randperm(num_pages * page_size, generator=torch.Generator().manual_seed(2))[:24].to(slot_dtype)
    slots[[3, 11, 12]] = -1
    # A calibrated per-tensor scale that saturates the largest magnitudes (up to 2^8 / 0.25 codes).
    k_scale = torch.tensor([0.25]) if fmt == "per_tensor" else None
    written = slots >= 0
    expected = cache.cpu().clone().view(-1, WIDTH[fmt])
    expected[slots[written].long()] = encode(fmt, latent[written], rope[written], k_scale)
    before = cache.clone()
    latent, rope, slots, written = latent.to(device), rope.to(device), slots.to(device), written.to(device)
    k_scale = None if k_scale is None else k_scale.to(device)
    dapple_mla.write_kv_cache(cache, slots[:0], latent[:0], rope[:0], k_scale=k_scale, validate=True)
    assert torch.equal(cache.view(torch.uint8), before.view(torch.uint8))

    emulated.reset_traffic()
    dapple_mla.write_kv_cache(cache, slots, latent, rope, k_scale=k_scale)
    if device.type == "cpu":
        # Each written token's channels read once and its row written once; padding reads its slot only.
        traffic = emulated.traffic_by_buffer()
        n = int((slots >= 0).sum())
        # (latent and rope share one storage: the emulator books a read to either buffer holding it.)
        assert traffic["latent"][0] + traffic["rope"][0] == n * 1152
        assert traffic["k_cache"] == (0, n * WIDTH[fmt] * cache.element_size())

    rows = cache.view(-1, WIDTH[fmt])
    assert torch.equal(rows.cpu().view(torch.uint8), expected.view(torch.uint8))
    if fmt == "packed":
        assert torch.equal(rows[slots[written].long()],
                           dapple_mla.quantize_kv_cache(torch.cat([latent, rope], 1)[written]))
    if fmt == "per_tensor":
        codes, scale = dapple_mla.quantize_kv_cache(torch.cat([latent, rope], 1)[written], "per_tensor", k_scale=k_scale)
        assert scale is k_scale
        assert torch.equal(rows[slots[written].long()].view(torch.uint8), codes.view(torch.uint8))
        assert (codes.view(torch.uint8) & 0x7F == 0x7E).any()  # some values saturated


@pytest.mark.parametrize("fmt", ["bf16", "packed", "per_tensor"])
def test_decode_of_a_written_cache_matches_a_cache_built_directly(fmt, device):
    lengths, heads = [70, 3, 128], 16
    num_pages, page_size = 8, 64
    generator = torch.Generator().manual_seed(3)
    block_table = torch.randperm(num_pages, generator=generator, dtype=torch.int32)[:6].reshape(3, 2).contiguous()
    cache_seqlens = torch.tensor(lengths, dtype=torch.int32)
    q = torch.randn(3, 1, heads, 576, generator=generator).bfloat16()
    kv = torch.randn(sum(lengths), 576, generator=generator).bfloat16()
    # The slots of every sequence's tokens, from its pages.
    slots = torch.cat([block_table[b, torch.arange(n) // page_size].long() * page_size + torch.arange(n) % page_size
                       for b, n in enumerate(lengths)])
    block_table, cache_seqlens, q, kv, slots = (t.to(device) for t in (block_table, cache_seqlens, q, kv, slots))

    written, direct, k_scale = written_and_direct_caches(fmt, num_pages, page_size, slots, kv)

    metadata, splits = plan(q, written, cache_seqlens)
    results = [dapple_mla.mla_decode_with_kvcache(q, cache, block_table, cache_seqlens, 512, metadata, splits,
                                                  softmax_scale=0.1, k_scale=k_scale)
               for cache in (direct, written)]
    assert all(torch.equal(a, b) for a, b in zip(*results))


def kernel_diagnostic_error(call):
    with pytest.raises(RuntimeError, match="emulated device error") as error:
        call()
    emulated.clear()
    return str(error.value)


def past_the_cache(device, past):
    """A packed cache of the first two pages of a storage of three, and a write of four tokens
    whose third slot is `past` slots past the cache."""
    num_pages, page_size = 2, 16
    storage = torch.full((num_pages + 1, page_size, 1, 656), 0xA5, dtype=torch.uint8, device=device)
    latent, rope = (t.to(device) for t in tokens(4, torch.bfloat16))
    slots = torch.tensor([0, 5, num_pages * page_size + past, 7], dtype=torch.int64, device=device)
    return storage, dict(k_cache=storage[:num_pages], slot_mapping=slots, latent=latent, rope=rope)


@pytest.mark.parametrize("memory", ["full", "hardware"])
@pytest.mark.parametrize("past", [0, 1, 2**33])
def test_slots_past_the_cache_write_nothing_outside_it(past, memory, device):
    if memory == "hardware" and device.type == "cuda":
        pytest.skip("the memory mode is the emulated device's")
    storage, args = past_the_cache(device, past)
    slot = 32 + past
    with pytest.raises(RuntimeError, match=rf"slot_mapping\[2\] = {slot} is past the cache: k_cache holds 2 "
                                           rf"pages of 16 rows, slots 0 to 31"):
        dapple_mla.write_kv_cache(**args, validate=True)
    assert (storage == 0xA5).all()  # validation writes nothing

    # Unvalidated, the kernel skips that token (no store strays in hardware-like memory, where a
    # GPU would write into the neighbouring bytes), writes the others and records the fault.
    if device.type == "cpu":
        emulated.set_memory_check(memory)
    with pytest.raises(dapple_mla.DeviceFault, match=rf"^write_kv_cache: slot_mapping\[2\] = {slot} is past the "
                                                     r"cache of 32 slots; the token was not written"):
        dapple_mla.write_kv_cache(**args)
        if device.type == "cuda":
            torch.cuda.synchronize(device)
        dapple_mla.check_device(device)
    if device.type == "cpu":
        assert emulated.stray_accesses() == 0
    assert (storage[2:] == 0xA5).all()  # the third page, outside the cache
    rows = storage.view(-1, 656)
    assert all((rows[s] != 0xA5).any() for s in (0, 5, 7))


@pytest.mark.emulator_error
def test_repeated_slots(device):
    cache = torch.zeros(2, 16, 1, 576, dtype=torch.bfloat16, device=device)
    latent, rope = (t.to(device) for t in tokens(5, torch.bfloat16))
    # Padding may repeat.
    padding = torch.tensor([-1, 4, -1, 9, -7], dtype=torch.int32, device=device)
    dapple_mla.write_kv_cache(cache, padding, latent, rope, validate=True)
    assert torch.equal(cache.view(-1, 576)[[4, 9]], torch.cat([latent, rope], 1)[[1, 3]])
    slots = torch.tensor([3, 20, -1, 20, 3], dtype=torch.int32, device=device)
    with pytest.raises(RuntimeError, match=r"slot_mapping\[0\] and slot_mapping\[4\] are both 3: every token "
                                           r"needs a slot of its own"):
        dapple_mla.write_kv_cache(cache, slots, latent, rope, validate=True)
    if device.type == "cuda":
        return  # a GPU keeps one of the racing rows; the race check is the emulated device's
    # Unvalidated, the emulated device sees two blocks store the same bytes.
    message = kernel_diagnostic_error(lambda: dapple_mla.write_kv_cache(cache, slots, latent, rope))
    assert "cudaErrorLaunchFailure" in message


def _args(fmt="packed", n=3, dtype=torch.bfloat16):
    latent, rope = tokens(max(n, 3), dtype)
    cache = torch.zeros(2, 16, 1, WIDTH[fmt], dtype=CACHE_DTYPE[fmt])
    k_scale = torch.tensor([0.5]) if fmt == "per_tensor" else None
    return dict(k_cache=cache, slot_mapping=torch.arange(n, dtype=torch.int32), latent=latent[:n], rope=rope[:n],
                k_scale=k_scale)


def _with(fmt="packed", **changes):
    args = _args(fmt)
    for name, change in changes.items():
        args[name] = change(args[name]) if callable(change) else change
    return args


def _nan_at(t, index):
    t = t.clone()
    t[index] = math.nan
    return t


REFUSALS = [  # arguments, validate, error type, message
    (_with(latent=[[0.0] * 512]), False, TypeError, "latent must be a tensor, got list"),
    (_with(k_scale=0.5), False, TypeError, "k_scale must be a float32 tensor of one element or None, got float"),
    (_with(k_cache=lambda c: c[0]), False, RuntimeError, "k_cache must have 4 dimensions"),
    (_with(k_cache=torch.zeros(2, 16, 2, 656, dtype=torch.uint8)), False, RuntimeError,
     "writes caches of one key head (num_heads_k = 1)"),
    (_with(k_cache=torch.zeros(2, 16, 1, 576, dtype=torch.uint8)), False, RuntimeError,
     "got dtype torch.uint8 and last extent 576"),
    (_with(latent=lambda t: t[:, :256]), False, RuntimeError, "latent must have shape (num_tokens, 512)"),
    (_with(rope=lambda t: t[:2]), False, RuntimeError, "rope must have shape (num_tokens, 64) = (3, 64)"),
    (_with(slot_mapping=torch.zeros(3, dtype=torch.float32)), False, RuntimeError,
     "slot_mapping must have dtype torch.int32 or torch.int64, got torch.float32"),
    (_with(slot_mapping=torch.arange(6, dtype=torch.int32)[::2]), False, RuntimeError, "slot_mapping must be contiguous"),
    (_with(latent=lambda t: t.float()), False, RuntimeError, "latent must be torch.bfloat16 or torch.float16, got torch.float32"),
    (_with(rope=lambda t: t.half()), False, RuntimeError, "rope must have the dtype of latent (torch.bfloat16), got torch.float16"),
    (_with("fp16"), False, RuntimeError, "a torch.float16 k_cache takes latent and rope of its dtype, got torch.bfloat16"),
    (_with(latent=lambda t: torch.zeros(3, 516, dtype=t.dtype)[:, 4:]), False, RuntimeError,
     "latent must be 16-byte aligned"),
    (_with(rope=lambda t: t.t().contiguous().t()), False, RuntimeError, "rope must have a contiguous last dimension"),
    (_with("per_tensor", k_scale=None), False, RuntimeError, "a per-tensor FP8 k_cache (torch.float8_e4m3fn) needs k_scale"),
    (_with("per_tensor", k_scale=torch.tensor([1.0, 2.0])), False, RuntimeError,
     "k_scale must be a float32 tensor of one element, got dtype torch.float32 and shape [2]"),
    (_with(k_scale=torch.tensor([1.0])), False, RuntimeError, "k_scale belongs to a per-tensor FP8 k_cache"),
    (_with(rope=lambda t: t.to("meta")), False, RuntimeError, "rope must be on the device of k_cache (cpu), got meta"),
    (_with(latent=lambda t: _nan_at(t, (1, 9))), True, RuntimeError, "latent or rope of token 1 holds a value that is not finite"),
    (_with("per_tensor", k_scale=torch.tensor([0.0])), True, RuntimeError, "k_scale must be positive and finite, got 0"),
]


@pytest.mark.parametrize("args, validate, error, message", REFUSALS)
def test_refusals(args, validate, error, message):
    cache = args["k_cache"]
    before = cache.clone() if isinstance(cache, torch.Tensor) else None
    with pytest.raises(error) as raised:
        dapple_mla.write_kv_cache(**args, validate=validate)
    assert message in str(raised.value)
    if before is not None:
        assert torch.equal(cache.view(torch.uint8), before.view(torch.uint8))


@pytest.mark.parametrize("layout, k_scale, error, message", [
    ("packed", torch.tensor([1.0]), ValueError, "k_scale is the scale of the per_tensor layout"),
    ("per_tensor", torch.tensor([-2.0]), ValueError, "k_scale must be positive and finite, got -2.0"),
    ("per_tensor", torch.tensor([1.0], dtype=torch.float64), ValueError, "k_scale must be a float32 tensor of one element"),
    ("per_tensor", 1.0, TypeError, "k_scale must be a float32 tensor of one element, got float"),
])
def test_quantize_refuses_a_scale_it_cannot_use(layout, k_scale, error, message):
    with pytest.raises(error, match=message):
        dapple_mla.quantize_kv_cache(torch.zeros(2, 576), layout, k_scale=k_scale)


@pytest.mark.parametrize("fmt", ["bf16", "packed", "per_tensor"])
def test_operator_under_opcheck_and_compile(fmt, device):
    args = _args(fmt, n=3)
    args["slot_mapping"] = torch.tensor([5, -1, 17], dtype=torch.int32)
    args = {name: None if t is None else t.to(device) for name, t in args.items()}
    op = ext_ops(device).write_kv_cache.default
    ordered = [args[name] for name in ("k_cache", "slot_mapping", "latent", "rope", "k_scale")]
    # test_schema compares the arguments with torch.allclose, which float8 tensors on the CPU lack.
    opcheck(op, (*ordered, False), test_utils=[u for u in ALL_TEST_UTILS if fmt != "per_tensor" or u != "test_schema"])

    def step(cache, slots, latent, rope, k_scale):
        dapple_mla.write_kv_cache(cache, slots, latent, rope, k_scale=k_scale)
        return cache.view(torch.uint8).sum(dtype=torch.int64)

    eager = [t.clone() if isinstance(t, torch.Tensor) else t for t in ordered]
    eager[0].zero_()
    ordered[0].zero_()
    torch._dynamo.reset()
    compiled = torch.compile(step, fullgraph=True)
    assert torch.equal(compiled(*ordered), step(*eager))
    assert torch.equal(ordered[0].view(torch.uint8), eager[0].view(torch.uint8))
