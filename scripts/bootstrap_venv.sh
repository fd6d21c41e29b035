#!/usr/bin/env bash
# Creates (or completes) the project virtualenv with the pinned dependencies and checks that the
# CUDA toolkit matches the CUDA release PyTorch was built for. The stamp file given as $2 marks a
# complete environment.
#
# The wheels are kept in a wheelhouse inside pip's cache directory and installed from there
# without the index: the registry's responses are not cacheable by pip's HTTP cache, so this is
# what lets a second fresh environment download nothing.
set -euo pipefail

venv=$1
stamp=$2
here=$(cd "$(dirname "$0")" && pwd)
torch_cuda=13.0   # the CUDA release of the pinned torch wheel
cutlass=$(<"$here/cutlass-requirement.txt")  # headers only: installed without dependencies

nvcc=${NVCC:-$(command -v nvcc || echo /usr/local/cuda/bin/nvcc)}
if [[ ! -x $nvcc ]]; then
  echo "error: nvcc not found (looked on PATH and in /usr/local/cuda/bin)." >&2
  echo "       Install the CUDA ${torch_cuda%%.*}.x toolkit (nvcc, ptxas, headers), e.g. at /usr/local/cuda." >&2
  exit 1
fi
nvcc_release=$("$nvcc" --version | sed -n 's/.*release \([0-9]*\.[0-9]*\).*/\1/p')
if [[ ${nvcc_release%%.*} != "${torch_cuda%%.*}" ]]; then
  echo "error: $nvcc is CUDA $nvcc_release, but torch is built for CUDA $torch_cuda." >&2
  echo "       Install the CUDA ${torch_cuda%%.*}.x toolkit or put its nvcc first on PATH." >&2
  exit 1
fi
for tool in cmake g++; do
  if ! command -v $tool >/dev/null; then
    echo "error: $tool not found; install it (CMake >= 3.25, g++ >= 12)." >&2
    exit 1
  fi
done

python=${PYTHON:-$(command -v python3.11 || command -v python3)}
if [[ ! -x $venv/bin/python ]]; then
  "$python" -m venv "$venv"
fi
pip=("$venv/bin/python" -m pip --disable-pip-version-check)
cache=$("${pip[@]}" cache dir 2>/dev/null || echo "$HOME/.cache/pip")
wheels=${DAPPLE_WHEELHOUSE:-$cache/dapple-wheelhouse}
install() {
  "${pip[@]}" install --no-index --find-links "$wheels" -r "$here/requirements.txt" &&
    "${pip[@]}" install --no-index --find-links "$wheels" --no-deps "$cutlass"
}
if ! install 2>/dev/null; then
  mkdir -p "$wheels"
  "${pip[@]}" download --dest "$wheels" -r "$here/requirements.txt"
  "${pip[@]}" download --dest "$wheels" --no-deps "$cutlass"
  install
fi

found=$("$venv/bin/python" -c "import torch; print(torch.version.cuda)")
if [[ $found != "$torch_cuda" ]]; then
  echo "error: the installed torch is built for CUDA $found, expected $torch_cuda." >&2
  exit 1
fi
touch "$stamp"
