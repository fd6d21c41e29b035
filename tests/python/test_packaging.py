"""The installed libraries carry no path of the machine that built them: they find torch's
libraries and the CUDA runtime relative to their own place in site-packages."""

import re
import subprocess

import pytest

from dapple_mla import _library


@pytest.mark.parametrize("namespace", [_library.REAL_NAMESPACE, _library.EMULATED_NAMESPACE])
def test_search_paths_are_relative_to_the_library(namespace):
    out = subprocess.run(["readelf", "-d", str(_library.library_path(namespace))],
                         check=True, capture_output=True, text=True).stdout
    paths = [p for entry in re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r\w*path: \[(.*)\]", out)
             for p in entry.split(":")]
    assert "$ORIGIN/../torch/lib" in paths
    assert [p for p in paths if not p.startswith("$ORIGIN/")] == []
