"""`pip install --no-build-isolation .` into an environment that already has the pinned torch and
nvidia-cutlass: builds both libraries with CMake and ships them inside the package."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

ROOT = Path(__file__).resolve().parent


class BuildPyWithLibraries(build_py):
    def run(self):
        super().run()
        build_dir = ROOT / "build" / "package"
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), *generator, "-DCMAKE_BUILD_TYPE=Release",
                        f"-DPython3_EXECUTABLE={sys.executable}", "-DDAPPLE_BUILD_TESTS=OFF"], check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "-j", str(os.cpu_count() or 2),
                        "--target", "dapple_python"], check=True)
        # An editable install imports the package from its sources, so the libraries go there.
        prefix = ROOT / "torch-ext" if self.editable_mode else Path(self.build_lib)
        subprocess.run(["cmake", "--install", str(build_dir), "--component", "python", "--prefix", str(prefix)],
                       check=True)


class BinaryDistribution(Distribution):
    """The package carries shared objects: its wheel is specific to the platform."""

    def has_ext_modules(self):
        return True


setup(cmdclass={"build_py": BuildPyWithLibraries}, distclass=BinaryDistribution)
