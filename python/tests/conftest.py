"""Fixtures of the Python package's tests: the epsxmp command as the reference, EPS files made
here from the shared builders of tests/support/eps_files.py (sizes, line ends, packet counts,
damage), and the command's records for any of them.

The build tree is found through EPSXMP_BUILD (default build/linux): PYTHONPATH must hold
BUILD/python, and BUILD/bin/epsxmp is the command whose --json records the package must match.
"""

from __future__ import annotations

import json
import os
import random
import re
import subprocess
from pathlib import Path

import eps_files
import pytest
from eps_files import END, PROLOG, document, dos_eps

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("EPSXMP_BUILD", ROOT / "build" / "linux"))
COMMAND = BUILD / "bin" / "epsxmp"
# Preloaded, it fails reads of one file (refhost/tests/io_fault_shim.c).
FAULT_SHIM = BUILD / "lib" / "libepsxmp_io_fault_shim.so"
SAMPLES = ROOT / "samples"
CORPUS = ROOT / "fuzz" / "corpus"
SCHEMA = ROOT / "refhost" / "cli" / "epsxmp-records.schema.json"

def packet(title: str, eol: bytes = b"\n", valid: bool = True) -> bytes:
    """A packet from the < of its begin line to the > of its end line."""
    body = (
        b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        b"<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>"
        b"<dc:format>" + title.encode() + b"</dc:format></rdf:Description></rdf:RDF></x:xmpmeta>"
    )
    if not valid:
        body = b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF>" + title.encode() + b" unclosed"
    return eps_files.packet(body, eol)


def postscript(packets: list[bytes], eol: bytes = b"\n", filler_lines: int = 20, eof: bool = True) -> bytes:
    """A type 1580 file: PostScript lines with the packets between them."""
    lines = []
    for i, one in enumerate(packets):
        lines += [b"%% filler line %d of packet %d" % (j, i) for j in range(filler_lines)]
        lines += [b"%begin_xml_code", one, b"%end_xml_code"]
    draw = b"0 0 moveto 100 100 lineto stroke showpage"
    return document(lines, eol, head=(PROLOG, b"%%BoundingBox: 0 0 100 100"), tail=(draw, b"%%EOF") if eof else (draw,))


def variety(count: int, seed: int = 13) -> list[tuple[str, bytes]]:
    """count files of every shape: 0 to 3 packets, LF, CRLF or CR, plain or behind a DOS
    header, a packet not valid XMP, and one file in ten that the command refuses."""
    rng = random.Random(seed)
    made = []
    for n in range(count):
        eol = rng.choice([b"\n", b"\r\n", b"\r"])
        packets = [packet(f"file {n} packet {k}", eol, valid=rng.random() > 0.1) for k in range(rng.choice([0, 1, 1, 2, 3]))]
        data = postscript(packets, eol, filler_lines=rng.randrange(1, 400))
        shape = rng.random()
        if shape < 0.05:
            data = b"not PostScript at all\n" + data
        elif shape < 0.1:
            data = b"\xc5\xd0\xd3\xc6" + bytes(rng.randrange(0, 26))
        elif shape < 0.4:
            data = dos_eps(data, preview=bytes(rng.randrange(0, 5000)), preview_first=rng.random() < 0.5)
        made.append((f"f{n:04d}.eps", data))
    return made


def edge_files() -> list[tuple[str, bytes]]:
    """Files whose records carry what the variety's do not: a packet that no begin line opened,
    and damage the scan warns of (a DOS EPS section cut short, with and without a packet)."""
    no_begin = b"%!PS\n<x:xmpmeta xmlns:x='adobe:ns:meta/'/>\n" + END + b"\n" + packet("after") + b"\n"
    return [
        ("no-begin-line.eps", no_begin),
        ("cut-section.eps", dos_eps(postscript([packet("cut short")]), cut=40)),
        ("cut-empty.eps", dos_eps(postscript([]), cut=10)),
    ]


def write_files(folder: Path, files: list[tuple[str, bytes]]) -> list[Path]:
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for name, data in files:
        path = folder / name
        path.write_bytes(data)
        paths.append(path)
    return paths


ERROR_LINE = re.compile(r"^epsxmp: (.*?): (.*)$")


def schema_valid_records(text: str) -> list[dict]:
    """The JSON Lines of text, each record checked against the records' JSON Schema."""
    import jsonschema  # Debian's python3-jsonschema

    validator = jsonschema.Draft7Validator(json.loads(SCHEMA.read_text(encoding="utf-8")))
    records = [json.loads(line) for line in text.splitlines()]
    for record in records:
        validator.validate(record)
    return records


def lines_by_file(text: str) -> dict[str, list[str]]:
    """Each file's record lines, exact, in the order written."""
    found: dict[str, list[str]] = {}
    for line in text.splitlines(keepends=True):
        found.setdefault(json.loads(line)["file"], []).append(line)
    return found


def command_records(
    paths: list[Path], properties: bool = False, buffer_kib: int = 2, jobs: int = 2, env: dict | None = None
) -> dict[str, dict]:
    """What the command says of each file: {"packets": [records...]}, with "error" when it
    failed (the packets are those found before) and "warning" when it warned. Failures come as
    {"file","error"} records or as stderr lines."""
    names = [str(p) for p in paths]
    args = [str(COMMAND), "--json", "--buffer-kib", str(buffer_kib), "-j", str(jobs)]
    if properties:
        args.append("--properties")
    done = subprocess.run(args + ["--"] + names, capture_output=True, check=False, env=env)
    assert done.returncode in (0, 1), done.stderr.decode(errors="replace")
    found: dict[str, dict] = {name: {"packets": []} for name in names}
    for line in done.stdout.decode("utf-8").splitlines():
        record = json.loads(line)
        entry = found[record["file"]]
        if "index" in record:
            entry["packets"].append(record)
        elif "error" in record:
            entry["error"] = record["error"]
    for line in done.stderr.decode("utf-8", "surrogateescape").splitlines():
        match = ERROR_LINE.match(line)
        if not match or match.group(1) not in found:
            continue
        reason = match.group(2)
        if reason.startswith("warning: "):
            found[match.group(1)]["warning"] = reason[len("warning: ") :]
        else:
            found[match.group(1)].setdefault("error", reason)
    return found


@pytest.fixture(scope="session")
def command() -> Path:
    if not COMMAND.exists():
        pytest.fail(f"{COMMAND} is not built (EPSXMP_BUILD={BUILD})")
    return COMMAND
