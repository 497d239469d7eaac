"""The package as a Python user installs it: pip from the source tree into a fresh venv of
Debian's Python (offline, with Debian's setuptools and wheel), and the wheel pip builds into a
second venv; each then used from another working directory with a clean environment, so that
only what the install put in the venv is found. The build tree (EPSXMP_BUILD) is taken as it
is built, so that no install compiles anything."""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD, ROOT, SAMPLES, command_records, edge_files, write_files

DEBIAN_PYTHON = "/usr/bin/python3"
LIBRARIES = {"libepsxmp_scanner.so", "libepsxmp.so", "libbramble.so", "libthistle.so", "libjuniper.so"}

# Run by a venv's Python: what it finds in each file, the libraries it loaded and from where,
# and, where pandas is there, the frame's JSON Lines and failure kinds.
PROBE = r"""
import json, os, sys
import epsxmp

def packet(p):
    return [p.index, p.offset, p.length, p.sha256, p.begin_line, p.data.decode("utf-8", "surrogateescape")]

scanner = epsxmp.Scanner()
files = {}
for path in sys.argv[1:]:
    try:
        report = scanner.examine(path)
    except epsxmp.Error as failure:
        files[path] = {"error": failure.reason, "kind": failure.kind, "class": type(failure).__name__,
                       "warning": failure.warning, "packets": [packet(p) for p in failure.packets]}
    else:
        files[path] = {"warning": report.warning, "packets": [packet(p) for p in report.packets]}
with open("/proc/self/maps") as maps:
    loaded = sorted({line.split()[-1] for line in maps if line.rstrip().endswith(".so")})
answer = {"package": os.path.dirname(epsxmp.__file__), "files": files, "loaded": loaded, "path": sys.path}
try:
    import pandas
except ImportError:
    pass
else:
    import epsxmp.dask
    frame = epsxmp.dask.scan_files(sys.argv[1:])
    answer["json_lines"] = epsxmp.dask.json_lines(frame)
    answer["error_kinds"] = {row["file"]: row["error_kind"] for row in frame.to_dict("records")}
print(json.dumps(answer))
"""


def run(args: list, env: dict, cwd: Path) -> subprocess.CompletedProcess:
    done = subprocess.run([str(a) for a in args], capture_output=True, env=env, cwd=cwd, check=False)
    assert done.returncode == 0, (args, done.stdout.decode(errors="replace")[-3000:], done.stderr.decode(errors="replace")[-3000:])
    return done


def clean(home: Path, **more: str) -> dict:
    """A clean environment: PATH (cmake for the build), a home of the test's own, nothing else."""
    return {"PATH": os.environ["PATH"], "HOME": str(home), **more}


@pytest.fixture(scope="module")
def venvs(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    """A venv with the tree installed by pip, and one with the wheel pip built from python/."""
    work = tmp_path_factory.mktemp("install")
    env = clean(work, EPSXMP_BUILD=str(BUILD.resolve()))
    pip = ["-m", "pip", "--no-cache-dir", "--disable-pip-version-check"]
    tree = work / "tree-venv"
    run([DEBIAN_PYTHON, "-m", "venv", "--system-site-packages", tree], env, work)
    run([tree / "bin" / "python", *pip, "install", "--no-index", "--no-build-isolation", ROOT], env, work)
    wheels = work / "wheels"
    run([tree / "bin" / "python", *pip, "wheel", "--no-index", "--no-build-isolation", "--no-deps", "-w", wheels, ROOT / "python"], env, work)
    [wheel] = wheels.glob("*.whl")
    assert wheel.name.endswith("-py3-none-linux_x86_64.whl")
    # The wheel's venv sees nothing of Debian's packages: the package needs none of them.
    wheel_venv = work / "wheel-venv"
    run([DEBIAN_PYTHON, "-m", "venv", wheel_venv], env, work)
    run([wheel_venv / "bin" / "python", *pip, "install", "--no-index", wheel], env, work)
    return {"tree": tree, "wheel": wheel_venv}


@pytest.fixture(scope="module")
def inputs(tmp_path_factory: pytest.TempPathFactory) -> list[Path]:
    """The samples, the edge files (no begin line, sections cut short) and failures of each kind."""
    folder = tmp_path_factory.mktemp("inputs")
    paths = sorted(SAMPLES.glob("*.eps")) + write_files(folder / "edges", edge_files())
    paths += write_files(folder / "bad", [("text.eps", b"hello\n"), ("short.eps", b"\xc5\xd0\xd3\xc6" + bytes(10))])
    return paths + [folder / "missing.eps", folder / "bad"]


@pytest.mark.parametrize("installed", ["tree", "wheel"])
def test_the_installed_package_scans_as_the_command_does(venvs, inputs: list[Path], tmp_path: Path, installed: str) -> None:
    venv = venvs[installed]
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    done = run(["env", "-i", f"PATH={os.environ['PATH']}", venv / "bin" / "python", "-c", PROBE, *inputs], {}, elsewhere)
    answer = json.loads(done.stdout)
    package = Path(answer["package"])
    assert package.is_relative_to(venv) and not any(p.startswith(str(ROOT)) for p in answer["path"])
    # Every library of the scan is the package's own copy: none from the build tree or elsewhere.
    ours = [Path(p) for p in answer["loaded"] if Path(p).name in LIBRARIES]
    assert {p.name for p in ours} == LIBRARIES and {p.parent for p in ours} == {package / "_lib"}

    expected = command_records(inputs)
    kinds = {"missing.eps": "open", "bad": "open", "text.eps": "not_eps", "short.eps": "not_eps"}
    for path in inputs:
        theirs, got = expected[str(path)], answer["files"][str(path)]
        # (The command's own hint for a directory operand is not the library's to give.)
        assert got.get("error") == (theirs["error"].removesuffix(" (-r scans directories)") if "error" in theirs else None)
        assert got["warning"] == theirs.get("warning")
        if "error" in theirs:
            assert (got["kind"], got["class"]) == (kinds[path.name], {"open": "OpenError", "not_eps": "NotEpsError"}[kinds[path.name]])
        assert [p[:5] for p in got["packets"]] == [
            [r["index"], r["offset"], r["length"], r["sha256"], r.get("beginLine", True)] for r in theirs["packets"]
        ]
        assert [p[5] for p in got["packets"]] == [r["packet"] for r in theirs["packets"]]
    # The cases are all there: a packet without a begin line, a warning, failures.
    assert any(p[4] is False for f in answer["files"].values() for p in f["packets"])
    assert any(f["warning"] for f in answer["files"].values())
    if installed == "tree":  # Debian's pandas and Dask, seen through --system-site-packages
        command = subprocess.run([str(BUILD / "bin" / "epsxmp"), "--json", "--", *map(str, inputs)], capture_output=True, check=False)
        assert answer["json_lines"] == command.stdout.decode("utf-8").replace(" (-r scans directories)", "")
        assert {Path(f).name: k for f, k in answer["error_kinds"].items() if k} == kinds
    else:
        assert "json_lines" not in answer


def test_a_build_tree_that_is_not_one_is_refused_by_name(venvs, tmp_path: Path) -> None:
    wrong = tmp_path / "not-a-build"
    wrong.mkdir()
    env = clean(tmp_path, EPSXMP_BUILD=str(wrong))
    args = [venvs["tree"] / "bin" / "python", "-m", "pip", "wheel", "--no-index", "--no-build-isolation", "--no-deps", "-w", tmp_path, ROOT]
    done = subprocess.run([str(a) for a in args], capture_output=True, env=env, cwd=tmp_path, check=False)
    assert done.returncode != 0
    assert f"EPSXMP_BUILD={wrong} is no CMake build tree" in done.stdout.decode() + done.stderr.decode()


def test_the_build_tree_holds_the_package_folder_whole_or_not_at_all(tmp_path: Path) -> None:
    # Configured, not built: no package folder yet (Python would import an empty one as a
    # namespace package that has no scan).
    build = tmp_path / "build"
    run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DBUILD_TESTING=OFF"], {**os.environ}, tmp_path)
    assert (build / "python").is_dir() and not (build / "python" / "epsxmp").exists()
    # Placed over an earlier one: exactly the files given, the earlier folder's others gone.
    folder = tmp_path / "placed" / "epsxmp"
    folder.mkdir(parents=True)
    (folder / "gone.py").write_text("")
    sources = [ROOT / "python" / "epsxmp" / name for name in ("__init__.py", "py.typed")]
    run(["cmake", f"-DFOLDER={folder}", "-DFILES=" + ";".join(map(str, sources)), "-P", ROOT / "python" / "place_package.cmake"], {**os.environ}, tmp_path)
    assert sorted(p.name for p in (tmp_path / "placed").iterdir()) == ["epsxmp"]
    assert sorted(p.name for p in folder.iterdir()) == ["__init__.py", "py.typed"]
    assert (folder / "__init__.py").read_bytes() == sources[0].read_bytes()
