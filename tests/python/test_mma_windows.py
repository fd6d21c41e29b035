"""Register windows of the warpgroup MMAs in the real build's SASS, as bench/sass.py's
`mma_hazards` reads them: from an HGMMA to the last WARPGROUP.DEPBAR that retires it, no other
instruction reads or writes its accumulators or A registers, in every kernel of the library and
of the primitives probe. The check is shown to find an accumulator read the source places between
commit and wait (tests/sass/mma_window_probe.cu) and accesses planted inside the attention
kernel's chains."""

from pathlib import Path

import pytest
import sass

from dapple_mla import _library

ROOT = Path(__file__).resolve().parents[2]

BINARY = _library.library_path(_library.REAL_NAMESPACE)
BUILD = ROOT / "build" / "main"  # the Makefile's build directory of both libraries

pytestmark = [
    pytest.mark.skipif(not BINARY.is_file(), reason=f"{BINARY.name} is not built (make build)"),
    pytest.mark.skipif(not (BUILD / "mma_window_probe.txt").is_file(), reason=f"no real build in {BUILD} (make build)"),
    pytest.mark.skipif(sass.find_tool("cuobjdump") is None, reason="cuobjdump is not installed (make venv)"),
]


def functions(*binaries):
    """Instructions of every function of the binaries, by short name."""
    out = {}
    for binary in binaries:
        listing = sass.sass(binary)
        out |= {sass.short_name(name): listing[m] for m, name in sass.demangle(sorted(listing)).items()}
    return out


def built(listing):
    return [Path(p) for p in (BUILD / listing).read_text().split()]


@pytest.fixture(scope="module")
def library_kernels():
    return functions(BINARY, *(b for b in built("report_binaries.txt") if "probe" in b.name))


def test_no_instruction_touches_mma_registers_inside_their_window(library_kernels):
    with_mma = {name: f for name, f in library_kernels.items() if any(i.base == "HGMMA" for i in f)}
    # 2 dtypes, causal or not: 2 page modes of the overlapped schedule, 1 of the serial one
    assert sum(sass.MAIN_KERNEL == sass.family(name) for name in with_mma) == 12
    assert sum("probe" in name for name in with_mma) == 2
    for name, instructions in with_mma.items():
        assert sass.mma_hazards(instructions) == [], name


def test_an_accumulator_read_between_commit_and_wait_is_found():
    probes = functions(*built("mma_window_probe.txt"))
    fenced = probes["dapple_mma_window_probe_kernel<false>"]
    unfenced = probes["dapple_mma_window_probe_kernel<true>"]
    assert sass.mma_hazards(fenced) == []
    hazards = sass.mma_hazards(unfenced)
    # Every MMA of the chain is reported, at an accumulator access ahead of the source's wait.
    mmas = [i for i in unfenced if i.base == "HGMMA"]
    assert sorted({h.mma for h in hazards}) == [i.address for i in mmas]
    last_wait = max(i.address for i in unfenced if i.opcode.startswith("WARPGROUP.DEPBAR"))
    accumulators = sass.mma_registers(mmas[0])[0]
    for h in hazards:
        assert mmas[-1].address < h.access < last_wait
        assert set(h.registers) <= accumulators


def plant(instructions, after, opcode, operands):
    """The instructions with the first one after index `after` that is neither an HGMMA nor a
    wait nor a branch replaced by `opcode operands` (addresses kept), and its address."""
    i = next(k for k in range(after + 1, len(instructions))
             if instructions[k].base not in ("HGMMA", "WARPGROUP", "BRA"))
    out = list(instructions)
    out[i] = instructions[i]._replace(guard="", opcode=opcode, operands=operands)
    return out, instructions[i].address


# (case, chain (A from shared memory or registers), registers of its first MMA, planted access)
PLANTED = [
    ("score accumulator written inside the chain", "SS", "acc", lambda r: ("FADD", (r, r, "R2"))),
    ("P V accumulator read inside the chain", "RS", "acc", lambda r: ("FMUL", ("R2", r, "R2"))),
    ("P V A register written inside the chain", "RS", "a", lambda r: ("MOV", (r, "R2"))),
]


@pytest.mark.parametrize("schedule", ["kSerial", "kOverlapped"])
@pytest.mark.parametrize("form, kind, access", [c[1:] for c in PLANTED], ids=[c[0] for c in PLANTED])
def test_accesses_planted_inside_an_attention_chain_are_found(library_kernels, form, kind, access, schedule):
    instructions = next(f for name, f in library_kernels.items()
                        if sass.family(name) == sass.MAIN_KERNEL and f", {schedule}, " in name)
    first = next(k for k, i in enumerate(instructions)
                 if i.base == "HGMMA" and ("SS" if sass.hgmma_shape(i)[4] else "RS") == form)
    acc, a = sass.mma_registers(instructions[first])
    register = min(acc if kind == "acc" else a, key=lambda r: int(r[1:]))
    mutated, address = plant(instructions, first, *access(register))
    hazards = sass.mma_hazards(mutated)
    assert {h.access for h in hazards} == {address}
    assert all(register in h.registers for h in hazards)
