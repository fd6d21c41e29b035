"""Makes the package directory given as argument importable from the running interpreter's
environment (an editable install: a .pth entry, so rebuilt libraries are picked up at once)."""

import sys
import sysconfig
from pathlib import Path

source = Path(sys.argv[1]).resolve()
if not (source / "dapple_mla" / "__init__.py").is_file():
    sys.exit(f"{source} holds no dapple_mla package")
entry = Path(sysconfig.get_paths()["purelib"]) / "dapple_mla.pth"
if not entry.is_file() or entry.read_text().strip() != str(source):
    entry.write_text(f"{source}\n")
    print(f"installed {source / 'dapple_mla'} into {entry.parent}")
