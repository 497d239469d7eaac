#!/usr/bin/env python3
"""Checks a built module's dynamic symbol table against the expected export list, that the
SODummy and VwDoSpecial groups each resolve to one address, and which libraries it imports."""
import re
import subprocess
import sys

SODUMMY = ["SODummy", "VwGetData", "VwSetData", "VwGetSectionDataFunc", "VwSetSectionDataFunc",
           "VwStreamReadRecord"]
DOSPECIAL = ["VwDoSpecial", "VwStreamSeek", "VwStreamTell"]
IMPORTS = {"linux": ["libbramble.so", "libjuniper.so", "libthistle.so"],
           "windows": ["bramble.dll", "juniper.dll", "thistle.dll"]}


def run(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout


def elf_exports(path):
    exports = {}
    for line in run("nm", "-D", "--defined-only", path).splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "TtWiDdBbRr":
            exports[parts[2]] = int(parts[0], 16)
    dynamic = run("readelf", "-d", path)
    needed = sorted(re.findall(r"\(NEEDED\)\s+Shared library: \[(lib(?:bramble|thistle|juniper)\.so)\]", dynamic))
    problems = []
    if re.search(r"\((RPATH|RUNPATH)\)", dynamic):
        problems.append("the module carries an RPATH or RUNPATH")
    if "(SONAME)" not in dynamic or "[libepsxmp.so]" not in dynamic:
        problems.append("SONAME is not libepsxmp.so")
    return exports, needed, problems


def pe_exports(path, objdump):
    text = run(objdump, "-p", path)
    exports = {}
    table = text.split("[Ordinal/Name Pointer] Table", 1)
    address_part = text.split("Export Address Table", 1)
    addresses = re.findall(r"^\s*\[\s*(\d+)\]\s+\+base\[\s*(\d+)\]\s+([0-9a-fA-F]+)", address_part[1], re.M) \
        if len(address_part) > 1 else []
    by_ordinal = {int(idx): int(rva, 16) for idx, _, rva in addresses}
    ordinals = re.findall(r"^\s*\[\s*(\d+)\]\s+(\w+)\s*$", table[1], re.M) if len(table) > 1 else []
    for ordinal, name in ordinals:
        exports[name] = by_ordinal.get(int(ordinal))
    needed = sorted(n.lower() for n in re.findall(r"DLL Name: (\S+)", text)
                    if n.lower() in IMPORTS["windows"])
    return exports, needed, []


def main():
    platform, path, expected_file = sys.argv[1:4]
    objdump = sys.argv[4] if len(sys.argv) > 4 else "objdump"
    # One export a line, "NAME" or "NAME = ROUTINE"; lines starting with "#" are comments.
    expected = sorted(line.split()[0] for line in open(expected_file)
                      if line.strip() and not line.startswith("#"))
    if platform == "linux":
        exports, needed, problems = elf_exports(path)
    else:
        exports, needed, problems = pe_exports(path, objdump)
    if sorted(exports) != expected:
        problems.append("exports differ: extra %s, missing %s" % (
            sorted(set(exports) - set(expected)), sorted(set(expected) - set(exports))))
    for group in (SODUMMY, DOSPECIAL):
        addresses = {exports.get(name) for name in group}
        if len(addresses) != 1 or None in addresses:
            problems.append("%s do not resolve to one routine: %s" % (group, addresses))
    if exports.get("SODummy") == exports.get("VwDoSpecial"):
        problems.append("SODummy and VwDoSpecial must be different routines")
    if needed != IMPORTS[platform]:
        problems.append("imports %s, expected %s" % (needed, IMPORTS[platform]))
    for problem in problems:
        print("FAIL:", problem)
    print("%d exports checked in %s" % (len(exports), path))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
