"""The real (sm_90a) library as a PyTorch process sees it, without a GPU: the module entry, the
two schemas, where their implementations are registered, the shared objects' symbols, and the
package's fallback to the emulated library when the real one cannot load."""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import torch

import dapple_mla
import report
import sass
from dapple_mla import _library

NAMESPACE = _library.REAL_NAMESPACE
SCHEMAS = {
    "get_mla_metadata": "get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]",
    "mha_fwd_kvcache_mla": (
        "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor? vcache_, int head_size_v, "
        "Tensor! seqlens_k, Tensor! block_table, float softmax_scale, bool is_causal_, "
        "Tensor! tile_scheduler_metadata, Tensor! num_splits) -> Tensor[]"
    ),
}
LIBRARIES = [_library.REAL_NAMESPACE, _library.EMULATED_NAMESPACE]


def cpu_arguments(name):
    i32 = torch.zeros(2, dtype=torch.int32)
    if name == "get_mla_metadata":
        return (i32, 16, 1)
    q = torch.zeros(2, 1, 16, 576, dtype=torch.bfloat16)
    kcache = torch.zeros(4, 64, 1, 576, dtype=torch.bfloat16)
    return (q, kcache, None, 512, i32, torch.zeros(2, 2, dtype=torch.int32), 0.04, False,
            torch.zeros(4, 8, dtype=torch.int32), torch.zeros(3, dtype=torch.int32))


def dynamic_symbols(namespace):
    out = subprocess.run(["nm", "-D", "--defined-only", str(_library.library_path(namespace))],
                         check=True, capture_output=True, text=True).stdout
    return {line.split()[-1]: line.split()[-2] for line in out.splitlines()}


def test_module_entry_creates_an_empty_module():
    path = _library.library_path(NAMESPACE)
    module_spec = importlib.util.spec_from_file_location(NAMESPACE, path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    assert module.__name__ == NAMESPACE
    assert module.__doc__ is None
    assert [name for name in dir(module) if not name.startswith("__")] == []
    assert dapple_mla.ops.get_mla_metadata is getattr(torch.ops, NAMESPACE).get_mla_metadata


@pytest.mark.parametrize("name", SCHEMAS)
def test_schema_is_exact(name):
    declared = getattr(dapple_mla.ops, name).default._schema
    assert declared == torch._C.parse_schema(f"{NAMESPACE}::{SCHEMAS[name]}")
    # Alias annotations survive parsing: every tensor but vcache_ may be written.
    written = [a.name for a in declared.arguments if a.alias_info is not None and a.alias_info.is_write]
    tensors = [a.name for a in declared.arguments if "Tensor" in str(a.type)]
    assert written == [t for t in tensors if t != "vcache_"]


@pytest.mark.parametrize("name", SCHEMAS)
def test_implementation_registered_for_cuda_only(name):
    dump = torch._C._dispatch_dump(f"{NAMESPACE}::{name}")
    keys = re.findall(r"^(\w+): registered at \S*torch_binding\.cpp:\d+ :: ", dump, flags=re.M)
    assert keys == ["CUDA"]
    assert "catchall" not in dump.lower()
    assert not torch._C._dispatch_has_kernel_for_dispatch_key(f"{NAMESPACE}::{name}", "CPU")


@pytest.mark.parametrize("name", SCHEMAS)
def test_cpu_tensors_refused_by_dispatcher(name):
    with pytest.raises(NotImplementedError, match="with arguments from the 'CPU' backend"):
        getattr(dapple_mla.ops, name)(*cpu_arguments(name))


@pytest.mark.parametrize("namespace", LIBRARIES)
def test_exports_unmangled_module_entry(namespace):
    assert dynamic_symbols(namespace).get(f"PyInit_{namespace}") == "T"


def test_emulated_library_exports_only_entry_and_hooks():
    exported = {name for name, kind in dynamic_symbols(_library.EMULATED_NAMESPACE).items()
                if kind in "TDBRVW"}
    assert exported, "no symbols read"
    assert {n for n in exported if not n.startswith(("PyInit_", "dapple_emu_"))} == set()
    assert "dapple_emu_synchronize" in exported


@pytest.mark.parametrize("namespace", LIBRARIES)
def test_no_libpython_dependency(namespace):
    out = subprocess.run(["readelf", "-d", str(_library.library_path(namespace))],
                         check=True, capture_output=True, text=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", out)
    assert needed, "no dependencies read"
    assert [lib for lib in needed if "python" in lib] == []


@pytest.mark.parametrize("real_library", [None, b"not a shared object"], ids=["missing", "unloadable"])
def test_emulated_library_usable_when_real_one_cannot_load(tmp_path, real_library):
    package = tmp_path / "dapple_mla"
    shutil.copytree(_library.library_path(NAMESPACE).parent, package,
                    ignore=shutil.ignore_patterns(f"{NAMESPACE}.abi3.so", "__pycache__"))
    if real_library is not None:
        (package / f"{NAMESPACE}.abi3.so").write_bytes(real_library)
    script = textwrap.dedent("""
        import torch, dapple_mla
        try:
            dapple_mla.ops
        except ImportError as error:
            print("refused:", error)
        seqlens = torch.tensor([100, 1000, 10], dtype=torch.int32)
        dapple_mla.emulated.set_device(sm_count=4)
        print("splits:", dapple_mla.get_mla_metadata(seqlens, 1, 1)[1].tolist())
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env={**os.environ, "PYTHONPATH": str(tmp_path)}, timeout=300)
    assert run.returncode == 0, run.stderr
    assert f"refused: the real library {NAMESPACE}.abi3.so could not be loaded" in run.stdout
    assert "dapple_mla.emulated is still usable" in run.stdout
    assert "splits: [0, 1, 4, 5]" in run.stdout


def test_real_build_holds_every_kernel_with_the_hopper_instructions():
    binary = _library.library_path(NAMESPACE)
    usage, mix = report.resource_usage(binary), report.instruction_mix(binary)
    names = {sass.short_name(name): mangled for mangled, name in sass.demangle(sorted(usage)).items()}
    modes = ("kWholeBlocks", "kRows")
    # The decode entries' kernels of the overlapped schedule in both page modes, the raw operator's
    # of the serial one over whole-block pages.
    main = [f"dapple_fwd_splitkv_mla_kernel<traits<{t}, 512>, {s}, {m}, {c}>"
            for t in ("bf16", "fp16") for s, ms in (("kOverlapped", modes), ("kSerial", modes[:1]))
            for m in ms for c in ("false", "true")]
    fp8 = [f"dapple_fwd_splitkv_mla_fp8_kernel<traits<bf16, 512>, {f}, {m}, {c}>"
           for f in ("Fp8PackedCache", "Fp8PerTensorCache") for m in modes for c in ("false", "true")]
    sparse = ["dapple_fwd_sparse_mla_kernel<traits<bf16, 512>>", "dapple_fwd_sparse_mla_kernel<traits<fp16, 512>>",
              *(f"dapple_fwd_sparse_mla_fp8_kernel<traits<bf16, 512>, {f}>" for f in ("Fp8PackedCache", "Fp8PerTensorCache"))]
    combine = [f"dapple_fwd_splitkv_mla_combine_kernel<{t}, float, int64, 512, {s}>"
               for t in ("bf16", "fp16") for s in (32, 64, 96, 128, 160)]
    writer = [f"kv_cache_write_kernel<{t}, {f}, {s}>" for t in ("bf16", "fp16")
              for f in ("Element16Cache", "Fp8PackedCache", "Fp8PerTensorCache") for s in ("int", "int64")]
    assert sorted(names) == sorted(["get_mla_metadata_kernel", *main, *fp8, *sparse, *combine, *writer])
    for kernel in fp8 + sparse[2:]:
        assert mix[names[kernel]]["F2FP.F16.E4M3"] > 0, kernel
    for kernel in main + fp8 + sparse:
        counts = mix[names[kernel]]
        assert all(counts[i] > 0 for i in ("HGMMA.64x64x16", "HGMMA.64x256x16", "LDGSTS", "STSM",
                                           "BAR.SYNC", "BAR.ARV", "MUFU.EX2")), (kernel, counts)
