#!/usr/bin/env python3
"""Checks what the built module does as a loaded library, apart from its entries:

- it registers no initialisers or exit handlers of its own (only the C runtime's are listed);
- its stack check fails into the module's own __stack_chk_fail, which hands a declined overrun
  to the C library (Linux) and is not exported;
- Windows: the entry point is the module's start-up, which seeds the cookie that the stack check
  reads; running a host twice shows a cookie chosen at load, different each time.

Usage: check_startup.py linux MODULE [--sanitized]
       check_startup.py windows MODULE OBJDUMP HOST WINE_RUN
"""
import re
import subprocess
import sys
from typing import Optional

DEFAULT_COOKIE = 0x00002B992DDFA232
EXIT_HANDLER_IMPORTS = {"atexit", "__cxa_atexit", "__cxa_thread_atexit", "__cxa_thread_atexit_impl", "on_exit"}

problems: list[str] = []


def run(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout


def check(condition, problem):
    if not condition:
        problems.append(problem)


def symbols(nm, path, *flags):
    """name -> (type letter, address) from nm."""
    table: dict[str, tuple[str, Optional[int]]] = {}
    for line in run(nm, *flags, path).splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = (parts[1], int(parts[0], 16))
        elif len(parts) == 2:
            table[parts[1]] = (parts[0], None)
    return table


def check_linux(path, sanitized):
    sections = run("readelf", "-W", "-S", path)
    for name in (".init_array", ".fini_array"):
        match = re.search(r"\s" + re.escape(name) + r"\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)", sections)
        size = int(match.group(1), 16) if match else 0
        # One entry each: the C runtime's frame_dummy and __do_global_dtors_aux. The
        # sanitizers add their own.
        if not sanitized:
            check(size == 8, "%s holds %d bytes: the module registers initialisers or finalisers of its own"
                  % (name, size))
    dynamic = symbols("nm", path, "-D")
    for name in EXIT_HANDLER_IMPORTS:
        check(not any(s == name or s.startswith(name + "@") for s in dynamic),
              "the module imports %s: it registers exit handlers" % name)
    local = symbols("nm", path)
    if not sanitized:
        check(not any(s.startswith("_GLOBAL__sub_") for s in local),
              "the module has static constructors or destructors")
    check(local.get("__stack_chk_fail", ("?",))[0] == "t", "__stack_chk_fail is not the module's own hidden routine")
    check("__stack_chk_fail" not in {s for s, (t, _) in dynamic.items() if t != "U"},
          "__stack_chk_fail is exported")
    check("__stack_chk_fail@GLIBC_2.4" in dynamic,
          "a declined overrun does not reach the C library's __stack_chk_fail@GLIBC_2.4")


def header_number(field, headers):
    """The hexadecimal number of the field in objdump's headers."""
    found = re.search(field + r"\s+([0-9a-fA-F]+)", headers)
    if found is None:
        sys.exit("check_startup: objdump -p prints no %s" % field)
    return int(found.group(1), 16)


def check_windows(path, objdump, host, wine_run):
    nm = re.sub(r"objdump(\.exe)?$", r"nm\1", objdump)
    headers = run(objdump, "-p", path)
    image_base = header_number("ImageBase", headers)
    entry = header_number("AddressOfEntryPoint", headers)
    table = symbols(nm, path)
    by_address: dict[int, str] = {}
    for name, (kind, address) in table.items():
        if address is not None and kind in "Tt" and not name.startswith("."):
            by_address.setdefault(address, name)

    startup = table.get("EpsxmpDllStartup", ("?", None))[1]
    check(startup is not None and entry == startup - image_base,
          "the entry point is not EpsxmpDllStartup: the stack cookie would not be seeded before DllMain")
    check(table.get("__stack_chk_guard", ("?",))[0] in "DdBb", "__stack_chk_guard is not the module's own")
    check(table.get("__stack_chk_fail", ("?",))[0] in "Tt", "__stack_chk_fail is not the module's own")
    check("libssp-0.dll" not in headers.lower(), "the module imports libssp")
    exports = headers.split("[Ordinal/Name Pointer] Table", 1)
    check(len(exports) < 2 or "__stack_chk" not in exports[1].split("\n\n")[0],
          "a stack-check symbol is exported")

    # The constructor list: a -1 marker, the entries, a 0. Only the runtime's frame registration
    # may stand in it.
    start, stop = table["__CTOR_LIST__"][1], table["__DTOR_LIST__"][1]
    dump = run(objdump, "-s", "--start-address=0x%x" % start, "--stop-address=0x%x" % stop, path)
    # Lines read " ADDRESS WORD WORD WORD WORD  ASCII"; the ASCII part follows two spaces.
    data = bytes.fromhex("".join("".join(line.strip().split("  ")[0].split()[1:]) for line in dump.splitlines()
                                 if re.match(r"^\s[0-9a-f]{8,}\s", line)))
    words = [int.from_bytes(data[k:k + 8], "little") for k in range(0, len(data) - 7, 8)]
    constructors = [w for w in words if w not in (0, 0xFFFFFFFFFFFFFFFF)]
    names = [by_address.get(w, hex(w)) for w in constructors]
    check(all(n == "register_frame_ctor" for n in names),
          "the module registers constructors of its own: %s" % names)

    # The cookie as a host sees it after loading: never the unset value, different per process.
    rva = table["__stack_chk_guard"][1] - image_base
    cookies = []
    for _ in range(2):
        out = run(wine_run, host, "guard", "%x" % rva)
        match = re.search(r"guard ([0-9A-F]{16})", out)
        check(match is not None, "the host could not read the cookie: %r" % out)
        if match:
            cookies.append(int(match.group(1), 16))
    for cookie in cookies:
        check(cookie not in (0, DEFAULT_COOKIE), "the cookie was not chosen at load: %016X" % cookie)
        check(cookie >> 48 == 0, "the cookie's top 16 bits are not clear: %016X" % cookie)
    check(len(set(cookies)) == len(cookies), "two processes got the same cookie: %s" % cookies)


def main():
    platform, path = sys.argv[1], sys.argv[2]
    if platform == "linux":
        check_linux(path, "--sanitized" in sys.argv[3:])
    else:
        check_windows(path, *sys.argv[3:6])
    for problem in problems:
        print("FAIL:", problem)
    print("start-up of %s checked" % path)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
