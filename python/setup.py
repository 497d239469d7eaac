"""Builds the Python package epsxmp with its native libraries inside it.

The package's Python files come from epsxmp/; the build adds epsxmp/_lib/ with the scanning
library libepsxmp_scanner.so, the filter module libepsxmp.so and the host libraries it imports
(libbramble.so, libthistle.so, libjuniper.so), and epsxmp/_location.py naming the scanning
library from the package. The scanning library finds the host libraries beside it ($ORIGIN) and
loads the module from its own folder, so the installed package needs no PYTHONPATH,
LD_LIBRARY_PATH or install prefix.

The libraries come from a CMake build of this source tree:
  - EPSXMP_BUILD=DIR: that build tree (absolute, or relative to the source tree's root), brought
    up to date for what its install holds (a build that is current costs no compiling);
  - otherwise the `linux` preset's tree, build/linux, configured if it is not yet.
They are taken through `cmake --install` into a scratch prefix, which gives them their installed
RUNPATH ($ORIGIN alone, where the build tree's also names the build folder) and strips them.

One build serves every Python 3: the package calls the library through ctypes, so the wheel is
tagged py3-none-linux_x86_64. Only a tree checked out whole builds: an sdist would lack the C++
sources, and is refused.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py
from setuptools.command.sdist import sdist
from wheel.bdist_wheel import bdist_wheel

PACKAGE_FOLDER = Path(__file__).resolve().parent
TREE = PACKAGE_FOLDER.parent
SCANNER = "libepsxmp_scanner.so"
# The scanning library and what it loads, all in one folder.
LIBRARIES = [SCANNER, "libepsxmp.so", "libbramble.so", "libthistle.so", "libjuniper.so"]
LIBRARY_FOLDER = "_lib"


def tree_version() -> str:
    """The version of the CMake project, the one version of everything the tree builds."""
    cmake_lists = TREE / "CMakeLists.txt"
    if not cmake_lists.is_file():
        sys.exit(f"epsxmp: {PACKAGE_FOLDER} is built from the epsxmp source tree, and {cmake_lists} is missing")
    found = re.search(r"project\(\s*epsxmp\s+VERSION\s+([0-9.]+)", cmake_lists.read_text(encoding="utf-8"))
    if not found:
        sys.exit(f"epsxmp: no project(epsxmp VERSION ...) in {cmake_lists}")
    return found.group(1)


def run(command: list[str], what: str) -> None:
    print("epsxmp:", " ".join(command), flush=True)
    try:
        subprocess.run(command, cwd=TREE, check=True)
    except FileNotFoundError:
        sys.exit(f"epsxmp: {what} needs {command[0]}, which is not on PATH (Debian: scripts/setup.sh run)")
    except subprocess.CalledProcessError as failed:
        sys.exit(f"epsxmp: {what} failed (exit {failed.returncode}): {' '.join(command)}")


def native_build() -> Path:
    """The CMake build tree, its scanning library and what it loads built."""
    given = os.environ.get("EPSXMP_BUILD")
    if given:
        build = (TREE / given).resolve()
        if not (build / "CMakeCache.txt").is_file():
            sys.exit(f"epsxmp: EPSXMP_BUILD={given} is no CMake build tree of {TREE} (no {build / 'CMakeCache.txt'})")
        run(["cmake", "--build", str(build), "--target", "epsxmp_install_parts"], "building the libraries")
        return build
    build = TREE / "build" / "linux"
    if not (build / "CMakeCache.txt").is_file():
        run(["cmake", "--preset", "linux"], "configuring the linux preset")
    run(["cmake", "--build", "--preset", "linux", "--target", "epsxmp_install_parts"], "building the libraries")
    return build


def installed_libraries(build: Path, prefix: Path) -> Path:
    """Installs the build into prefix (stripped) and gives the folder that holds the libraries."""
    run(["cmake", "--install", str(build), "--prefix", str(prefix), "--strip"], "installing the build")
    found = sorted(prefix.rglob(SCANNER))
    if len(found) != 1:
        sys.exit(f"epsxmp: the install of {build} holds {len(found)} copies of {SCANNER}, not one")
    folder = found[0].parent
    missing = [name for name in LIBRARIES if not (folder / name).is_file()]
    if missing:
        sys.exit(f"epsxmp: the install of {build} has no {', '.join(missing)} beside {SCANNER}")
    return folder


class BuildWithLibraries(build_py):
    """The Python files, then the native libraries and _location.py into the package."""

    def run(self) -> None:
        super().run()
        if sys.platform != "linux":
            sys.exit(f"epsxmp: the package's libraries are built for Linux; this is {sys.platform}")
        package = Path(self.build_lib) / "epsxmp"
        target = package / LIBRARY_FOLDER
        with tempfile.TemporaryDirectory(prefix="epsxmp-install-") as prefix:
            folder = installed_libraries(native_build(), Path(prefix))
            shutil.rmtree(target, ignore_errors=True)
            target.mkdir(parents=True)
            for name in LIBRARIES:
                shutil.copy(folder / name, target / name)
        (package / "_location.py").write_text(
            "# Where libepsxmp_scanner.so lies, from this folder (written by the package's build).\n"
            f'LIBRARY = "{LIBRARY_FOLDER}/{SCANNER}"\n',
            encoding="utf-8",
        )


class NoSdist(sdist):
    def run(self) -> None:
        sys.exit("epsxmp: no sdist, which would lack the C++ sources: build a wheel from the tree (pip wheel ./python)")


class PlatformWheel(bdist_wheel):
    """A wheel for this platform (it holds native libraries), for any Python 3 (ctypes)."""

    def get_tag(self) -> tuple[str, str, str]:
        _, _, platform = super().get_tag()
        return "py3", "none", platform


class WithLibraries(Distribution):
    def has_ext_modules(self) -> bool:
        return True  # native libraries inside: a platform wheel, installed as such


# setuptools' scratch folders go to a temporary folder, not into the source tree.
scratch = tempfile.TemporaryDirectory(prefix="epsxmp-setuptools-")
setup(
    version=tree_version(),
    packages=["epsxmp"],
    package_data={"epsxmp": ["py.typed"]},
    distclass=WithLibraries,
    cmdclass={"build_py": BuildWithLibraries, "sdist": NoSdist, "bdist_wheel": PlatformWheel},
    options={"build": {"build_base": os.path.join(scratch.name, "build")}, "egg_info": {"egg_base": scratch.name}},
    zip_safe=False,
)
