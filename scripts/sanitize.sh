#!/usr/bin/env bash
# make sanitize: compute-sanitizer's memcheck, racecheck, synccheck and initcheck over the cases of
# the tests' cuda lane marked `sanitize`. Without a GPU of compute capability 9.0 it says so in one
# line and succeeds. The sanitizer (pinned in sanitizer-requirement.txt: the CUDA 13.0 release of
# the toolkit, whose wheel ships the compute-sanitizer binary) is installed into the virtualenv only
# here, through the same wheelhouse as scripts/bootstrap_venv.sh, so `make test` does not wait for it.
#
#   scripts/sanitize.sh VENV MAKE JOBS
set -euo pipefail

venv=$1
make=$2
jobs=$3
here=$(cd "$(dirname "$0")" && pwd)
py=$(cd "$venv" && pwd)/bin/python

if ! missing=$("$py" - 2>&1 <<'PY'
import sys
import torch
if not torch.cuda.is_available():
    sys.exit("torch sees no CUDA device")
if torch.cuda.get_device_capability() != (9, 0):
    sys.exit(f"{torch.cuda.get_device_name()} has compute capability "
             + ".".join(map(str, torch.cuda.get_device_capability())))
PY
); then
  echo "make sanitize: nothing to check, no GPU of compute capability 9.0 (${missing##*$'\n'})"
  exit 0
fi

$make --no-print-directory build JOBS="$jobs"

requirement=$(<"$here/sanitizer-requirement.txt")
pip=("$py" -m pip --disable-pip-version-check)
cache=$("${pip[@]}" cache dir 2>/dev/null || echo "$HOME/.cache/pip")
wheels=${DAPPLE_WHEELHOUSE:-$cache/dapple-wheelhouse}
if ! "${pip[@]}" install --quiet --no-index --find-links "$wheels" --no-deps "$requirement" 2>/dev/null; then
  mkdir -p "$wheels"
  "${pip[@]}" download --quiet --dest "$wheels" --no-deps "$requirement"
  "${pip[@]}" install --quiet --no-index --find-links "$wheels" --no-deps "$requirement"
fi
tool=$("$py" -c '
import pathlib, nvidia
print(next(str(p) for d in nvidia.__path__ for p in pathlib.Path(d).glob("cu13/bin/compute-sanitizer")))')

# Without the caching allocator every tensor is its own allocation, so memcheck sees its bounds
# and initcheck its first write. The tools slow the kernels by orders of magnitude: each case gets
# 30 minutes before pytest-timeout fails it.
export PYTORCH_NO_CUDA_MEMORY_CACHING=1
for check in memcheck racecheck synccheck initcheck; do
  echo "compute-sanitizer --tool $check"
  "$tool" --tool "$check" --error-exitcode 1 \
    "$py" -m pytest tests/python -q -p no:cacheprovider -m "gpu and sanitize" --timeout 1800
done
