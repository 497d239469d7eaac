#!/usr/bin/env python3
"""Checks that the built scanning library exports exactly the names of its list, no more (the
host library, the C++ runtime and the system libraries it links stay inside), no fewer.
Usage: check_scanner_exports.py linux|windows LIBRARY EXPORTS_LIST [OBJDUMP]"""
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "tests"))
from check_exports import elf_exports, pe_exports  # noqa: E402  the module's own check's readers


def main():
    platform, path, expected_file = sys.argv[1:4]
    objdump = sys.argv[4] if len(sys.argv) > 4 else "objdump"
    expected = sorted(line.strip() for line in open(expected_file)
                      if line.strip() and not line.startswith("#"))
    exports = elf_exports(path)[0] if platform == "linux" else pe_exports(path, objdump)[0]
    extra = sorted(set(exports) - set(expected))
    missing = sorted(set(expected) - set(exports))
    if extra or missing:
        print("FAIL: exports differ: extra %s, missing %s" % (extra, missing))
        return 1
    print("%d exports checked in %s" % (len(exports), path))
    return 0


if __name__ == "__main__":
    sys.exit(main())
