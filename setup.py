"""`pip install --no-build-isolation .`: builds both libraries with CMake against the torch of the
running environment and ships them inside the package.

The libraries link against that torch's C++ libraries, whose ABI holds within one torch minor
release: the wheel requires that release and its version names it, with the CUDA release
(0.1.0+torch2.14.cu130). Build isolation would build against a torch fetched for the build alone,
not the one the package runs with, so without a torch here setup stops at once and says so.
"""

import importlib.util
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

ROOT = Path(__file__).resolve().parent
VERSION_FILE = Path("dapple_mla") / "_version.py"
# Only its CUTLASS/CuTe headers are used, hence no dependencies.
CUTLASS_REQUIREMENT = (ROOT / "scripts" / "cutlass-requirement.txt").read_text().strip()
CUTLASS = f"pip install --no-deps {CUTLASS_REQUIREMENT}"


def build_torch():
    """The torch the libraries are built against; ends setup with a one-paragraph reason when
    there is none, it cannot serve, or the CUTLASS headers are missing."""
    try:
        import torch
    except ImportError:
        sys.exit("error: dapple-mla builds its libraries against the torch of the environment it is "
                 "installed into, and this build environment has no torch (pip's build isolation "
                 f"hides the installed one). Install torch (a CUDA 13 build) and `{CUTLASS}`, "
                 "then run: pip install --no-build-isolation .")
    if torch.version.cuda is None:
        sys.exit(f"error: torch {torch.__version__} is a CPU-only build; dapple-mla needs a CUDA 13 build of torch")
    if importlib.util.find_spec("cutlass_library") is None:
        sys.exit(f"error: dapple-mla needs the CUTLASS/CuTe headers of {CUTLASS_REQUIREMENT}: {CUTLASS}")
    return torch


def torch_release(torch) -> tuple[int, int, int]:
    major, minor, patch = re.match(r"(\d+)\.(\d+)\.(\d+)", torch.__version__).groups()
    return int(major), int(minor), int(patch)


def cmake(*args: str) -> None:
    """Runs cmake; on failure ends setup pointing at CMake's own message rather than a traceback."""
    if subprocess.run(["cmake", *args]).returncode != 0:
        sys.exit(f"error: {' '.join(['cmake', *args])} failed; CMake's message is above")


def package_version(torch) -> str:
    release = re.search(r'__version__ = "([^"]+)"', (ROOT / "torch-ext" / VERSION_FILE).read_text()).group(1)
    major, minor, _ = torch_release(torch)
    return f"{release}+torch{major}.{minor}.cu{torch.version.cuda.replace('.', '')}"


def torch_requirement(torch) -> str:
    major, minor, patch = torch_release(torch)
    return f"torch>={major}.{minor}.{patch},<{major}.{minor + 1}"


TORCH = build_torch()
VERSION = package_version(TORCH)


class BuildPyWithLibraries(build_py):
    def run(self):
        super().run()
        build_dir = ROOT / "build" / "package"
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        cmake("-S", str(ROOT), "-B", str(build_dir), *generator, "-DCMAKE_BUILD_TYPE=Release",
              f"-DPython3_EXECUTABLE={sys.executable}", "-DDAPPLE_BUILD_TESTS=OFF")
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 2)
        cmake("--build", str(build_dir), "-j", jobs)
        # An editable install imports the package from its sources, so the libraries go there.
        prefix = ROOT / "torch-ext" if self.editable_mode else Path(self.build_lib)
        cmake("--install", str(build_dir), "--component", "python", "--prefix", str(prefix))
        if not self.editable_mode:
            (Path(self.build_lib) / VERSION_FILE).write_text(
                f'"""Version of this build of the package."""\n\n__version__ = "{VERSION}"\n')


class BinaryDistribution(Distribution):
    """The package carries shared objects: its wheel is specific to the platform."""

    def has_ext_modules(self):
        return True


# The libraries use only the stable Python ABI of 3.9 (Py_LIMITED_API, see CMakeLists.txt), so the
# wheel serves every Python the torch release does: cp39-abi3, as the .abi3.so names say.
setup(cmdclass={"build_py": BuildPyWithLibraries}, distclass=BinaryDistribution, version=VERSION,
      install_requires=[torch_requirement(TORCH)], options={"bdist_wheel": {"py_limited_api": "cp39"}})
