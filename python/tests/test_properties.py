"""Properties of the Python API over generated input (Hypothesis).

- scan() of any EPS file built from the shapes the module meets (plain PostScript or behind a
  DOS EPS header; LF, CR and CR LF mixed line by line; packets overlapping, nested, unclosed,
  end lines without begin lines; files cut anywhere) gives the epsxmp command's records for
  the same bytes, whether it is given the path, the bytes or a file object;
- a file name of any bytes Linux allows in a name comes back exact from the Dask frame, its
  JSON Lines and the command's records.

The examples are derandomized and no example database is kept, so the verdict is the same on
every machine and every run.
"""

from __future__ import annotations

import io
import json
import os
import subprocess
import tempfile
import warnings
from pathlib import Path

import dask
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import epsxmp
import epsxmp.dask
from conftest import COMMAND, command_records
from eps_files import BEGIN, BEGIN_QUOTES, END, END_QUOTES, PROLOG, document, dos_eps

FIXED = settings(
    derandomize=True,
    database=None,
    deadline=None,
    print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

BODY = (
    b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
    b"<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:format>t</dc:format>"
    b"</rdf:Description></rdf:RDF></x:xmpmeta>"
)

# The wrapper lines whole most often, and damaged: not at the line's start, cut, with text after.
BEGINS = st.sampled_from([BEGIN, BEGIN, BEGIN, BEGIN_QUOTES, BEGIN_QUOTES, b"  " + BEGIN, b"%" + BEGIN, b"<?xpacket begin=", BEGIN[:-3]])
ENDS = st.sampled_from([END, END, END, END_QUOTES, END_QUOTES, b"<?xpacket end='r'?>", END + b" trailing", b"  " + END, b"<?xpacket end="])
# The other lines of a file: packet bodies, padding, PostScript, bytes of any kind.
OTHER_LINES = st.one_of(
    st.sampled_from([BODY, b" " * 100, b"", b"%%EOF", b"%%BeginDocument: inner.eps", b"%%EndDocument", b"showpage"]),
    st.binary(max_size=24),
)
LINE_ENDS = st.sampled_from([b"\n", b"\r", b"\r\n"])


def _packet_lines(inner: st.SearchStrategy[list[bytes]]) -> st.SearchStrategy[list[bytes]]:
    """A packet's lines: a begin line, what lies inside (other lines, other packets), an end line;
    either wrapper line may be missing or damaged, so packets come unclosed, nested, overlapping."""
    begin: st.SearchStrategy[list[bytes]] = st.one_of(BEGINS.map(lambda line: [line]), BEGINS.map(lambda line: [line]), st.just([]))
    end: st.SearchStrategy[list[bytes]] = st.one_of(ENDS.map(lambda line: [line]), ENDS.map(lambda line: [line]), st.just([]))
    return st.tuples(begin, inner, end).map(
        lambda parts: parts[0] + parts[1] + parts[2]
    )


PIECES = st.recursive(
    st.lists(OTHER_LINES, max_size=3),
    lambda inner: _packet_lines(st.lists(inner, max_size=2).map(lambda pieces: [line for piece in pieces for line in piece])),
    max_leaves=8,
)


@st.composite
def eps_files(draw: st.DrawFn) -> bytes:
    """A file of the module's kinds: its lines from PIECES, each with a line end drawn alone."""
    lines = [line for piece in draw(st.lists(st.one_of(_packet_lines(PIECES), PIECES), max_size=5)) for line in piece]
    section = b"%!PS-Adobe-3.0 EPSF-3.0" + draw(LINE_ENDS) + b"".join(line + draw(LINE_ENDS) for line in lines)
    if draw(st.booleans()):
        section += draw(st.one_of(ENDS, OTHER_LINES))  # the last line without a line end
    if draw(st.booleans()):
        preview = draw(st.binary(max_size=40))
        data = dos_eps(section, preview=preview, preview_first=draw(st.booleans()))
    else:
        data = section
    if draw(st.integers(0, 3)) == 0:
        data = data[: draw(st.integers(0, len(data)))]  # cut anywhere, headers and packets too
    return data


def scanned(source: epsxmp.Source, buffer_kib: int) -> tuple[list[epsxmp.Packet], str | None, list[str]]:
    """epsxmp.scan's packets, its failure's reason, and its warnings."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            packets, reason = epsxmp.scan(source, buffer_kib=buffer_kib), None
        except epsxmp.Error as failure:
            packets, reason = failure.packets, failure.reason
    assert all(issubclass(w.category, epsxmp.ScanWarning) for w in caught)
    return packets, reason, [str(w.message) for w in caught]


@settings(FIXED, max_examples=300)
@given(data=eps_files(), buffer_kib=st.sampled_from([1, 2]))
def test_scan_of_any_eps_file_gives_the_command_records(data: bytes, buffer_kib: int) -> None:
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "generated.eps"
        path.write_bytes(data)
        expected = command_records([path], buffer_kib=buffer_kib, jobs=1)[str(path)]
        packets, reason, warned = scanned(str(path), buffer_kib)
    # What the examples hold (pytest --hypothesis-show-statistics).
    event(f"packets: {min(len(packets), 3)}{'+' if len(packets) > 3 else ''}")
    event("failed" if reason else "warned" if warned else "scanned")
    event("DOS EPS" if data.startswith(b"\xc5\xd0\xd3\xc6") else "PostScript")
    assert reason == expected.get("error")
    assert [w.removeprefix(f"{path}: ") for w in warned] == ([expected["warning"]] if "warning" in expected else [])
    assert len(packets) == len(expected["packets"])
    for ours, theirs in zip(packets, expected["packets"]):
        assert (ours.index, ours.offset, ours.length, ours.sha256) == (
            theirs["index"],
            theirs["offset"],
            theirs["length"],
            theirs["sha256"],
        )
        assert ours.data == theirs["packet"].encode("utf-8", "surrogateescape")
        assert ours.data == data[ours.offset : ours.offset + ours.length]
    # The bytes and a file object over them are the same file.
    sources: tuple[epsxmp.Source, ...] = (data, io.BytesIO(data))
    for source in sources:
        assert scanned(source, buffer_kib)[:2] == (packets, reason)


# A name Linux allows: any bytes but NUL and "/", at most 255 of them, not "." or "..", made of
# the pieces that names break tools with (blanks and line breaks anywhere, controls, C1, bytes
# that are not UTF-8, wildcards, quotes, backslashes, a leading dash) and of any others.
NAME_PIECES = [b" ", b"\t", b"\n", b"\r", b"\x0b", b"\x1b[2J", b"\x7f", b"\x80", b"\xff", b"\xc2\x85", b"\xc2\xa0",
               b"\xe2\x80\xa8", b"\xed\xa0\x80", b"\xef\xbb\xbf", b"\\", b"*", b"?", b"[a]", b"-", b"~", b".", b"..",
               b'"', b"'", b"$HOME", b"%s", b"{}", b":", b"\xe4\xb8\xad", b"e\xcc\x81"]
NAME_BYTES = (
    st.lists(
        st.one_of(
            st.sampled_from(NAME_PIECES),
            st.binary(min_size=1, max_size=6),
            st.text(min_size=1, max_size=4).map(lambda text: text.encode("utf-8", "surrogatepass")),
        ),
        min_size=1,
        max_size=8,
    )
    .map(lambda pieces: b"".join(pieces).replace(b"\0", b"").replace(b"/", b"")[:255])
    .filter(lambda raw: raw not in (b"", b".", b".."))
)

PACKET_FILE = document([BEGIN, BODY, END], head=(PROLOG,), tail=(b"%%EOF",))
EMPTY_FILE = b"%!PS-Adobe-3.0 EPSF-3.0\n%%EOF\n"


def records_of(text: str) -> list[dict]:
    """JSON Lines: lines end at LF alone (a name may hold U+2028 or a CR, escaped or not)."""
    assert text.endswith("\n")
    return [json.loads(line) for line in text[:-1].split("\n")]


@settings(FIXED, max_examples=40)
@given(names=st.lists(NAME_BYTES, min_size=1, max_size=3, unique=True), with_packet=st.lists(st.booleans(), min_size=3))
def test_any_file_name_round_trips_through_the_frame_and_json_lines(names: list[bytes], with_packet: list[bool]) -> None:
    with tempfile.TemporaryDirectory() as folder:
        paths = []
        for name, packet in zip(names, with_packet):
            raw = os.fsencode(folder) + b"/" + name
            with open(raw, "wb") as out:
                out.write(PACKET_FILE if packet else EMPTY_FILE)
            paths.append(os.fsdecode(raw))
        with dask.config.set(scheduler="synchronous"):
            frame = epsxmp.dask.scan(paths).compute()
            written = epsxmp.dask.write_json_lines(epsxmp.dask.scan(paths), Path(folder) / "out")
        assert list(dict.fromkeys(frame["file"])) == paths
        lines = epsxmp.dask.json_lines(frame)
        ours = records_of(lines)
        on_disk = [record for part in written for record in records_of(Path(part).read_text(encoding="utf-8"))]
        done = subprocess.run([str(COMMAND), "--json", "--"] + paths, capture_output=True, check=False)
        assert done.returncode == 0, done.stderr
    assert [os.fsencode(record["file"]) for record in ours] == [os.fsencode(path) for path in paths]
    assert on_disk == ours
    assert lines.encode("utf-8") == done.stdout
