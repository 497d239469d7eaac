#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/: real EPS shapes cut down from
samples/ and small handmade ones (DOS header, CR / CR LF / LF, markers at buffer boundaries,
long lines), each behind the 7 bytes that shape the host (see fuzz_input.hpp). Seeds found by
fuzzing (regress-*) are kept by hand and not touched here.

Usage: make_corpus.py [SAMPLES_DIR] [CORPUS_DIR]
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from eps_files import BEGIN, DOS_MAGIC, END, PROLOG, document, dos_eps  # noqa: E402
import eps_files  # noqa: E402

BODY = b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/></x:xmpmeta>"


def host(kib_index=0, read_limit=0, stream=0, calls=0, heap=0, faults=()):
    """The 7 shaping bytes, then the fault pairs."""
    head = bytes([0, kib_index, read_limit, stream, calls, heap, len(faults)])
    return head + b"".join(bytes([kind, call - 1]) for kind, call in faults)


PREVIEW = b"II*\0" + b"\0" * 40  # a TIFF preview's first bytes


def packet(eol=b"\n", quote=b"'"):
    return eps_files.packet(BODY, eol, quote)


def at_boundary(boundary, eol, shift):
    """Filler lines so that the begin line starts shift bytes before boundary."""
    text = PROLOG + eol
    target = boundary - shift
    while len(text) + 70 < target:
        text += b"%" + b"x" * 60 + eol
    text += b" " * max(0, target - len(text) - len(eol)) + eol
    return text + packet(eol) + eol + b"%%EOF" + eol


def cut_sample(data):
    """The sample's first lines and its packets with a little around them, as one file. A DOS
    EPS header is rebuilt around the cut PostScript section."""
    ps, preview_first = data, False
    if data[:4] == DOS_MAGIC:
        offset, length = struct.unpack("<II", data[4:12])
        tiff_offset = struct.unpack("<I", data[20:24])[0]
        ps, preview_first = data[offset:offset + length], tiff_offset < offset
    head = ps[:ps.find(b"\n", 1200) + 1]
    pieces, at = [head], 0
    while True:
        begin = ps.find(b"<?xpacket begin=", at)
        if begin < 0:
            break
        end = ps.find(b"<?xpacket end=", begin)
        stop = ps.find(b"\n", end) + 1 if end >= 0 else len(ps)
        start = ps.rfind(b"\n", 0, max(0, begin - 150)) + 1
        pieces.append(ps[start:stop])
        at = stop
    pieces.append(b"%%Trailer\n%%EOF\n")
    cut = b"".join(pieces)
    if data[:4] == DOS_MAGIC:
        return dos_eps(cut, PREVIEW, preview_first)
    return cut


def seeds(samples):
    out = {}
    for name in sorted(os.listdir(samples)) if samples else []:
        if name.endswith(".eps"):
            with open(os.path.join(samples, name), "rb") as f:
                out["sample-" + name[:-4]] = host() + cut_sample(f.read())
    for eol, name in ((b"\n", "lf"), (b"\r\n", "crlf"), (b"\r", "cr")):
        out["plain-" + name] = host() + document([packet(eol)], eol)
        out["quotes-" + name] = host() + document([packet(eol, b'"')], eol)
    out["two-packets"] = host() + document([packet(), b"%%BeginDocument: x.eps", packet(), b"%%EndDocument"])
    out["end-without-begin"] = host() + document([END, packet()])
    out["nul-in-markers"] = host() + document([BEGIN + b"\0junk", BODY, END + b"\0inside"])
    out["no-terminator"] = host() + PROLOG + b"\n" + packet()
    out["cr-at-end"] = host() + PROLOG + b"\n" + packet() + b"\r"
    out["eof-first"] = host() + b"%%EOF\n" + packet() + b"\n"
    out["dos-header"] = host(stream=0x20) + dos_eps(document([packet(b"\r\n")], b"\r\n"), PREVIEW,
                                                    trailing=packet() + b"\n")
    out["dos-preview-first"] = host(stream=0x20) + dos_eps(document([packet()]), preview=b"II*\0" + b"\xff" * 900,
                                                           preview_first=True)
    out["dos-section-ends-mid-line"] = host() + DOS_MAGIC + struct.pack("<II", 12, 30) + \
        b"%!PS\n" + packet() + b"\n" + packet() + b"\n"
    section = b"%!PS\n" + packet() + b"\n"
    out["dos-section-ends-at-line-end"] = host() + DOS_MAGIC + struct.pack("<II", 12, len(section)) + \
        section + END + b"\n" + packet() + b"\n"
    out["dos-offset-at-limit"] = host() + DOS_MAGIC + struct.pack("<II", 0xFFFFFFFF, 40) + packet() + b"\n"
    out["dos-cut-header"] = host() + DOS_MAGIC + b"\x1e\x00"
    out["short"] = host() + b"%!"
    out["empty"] = host()
    for eol, name in ((b"\n", "lf"), (b"\r\n", "crlf"), (b"\r", "cr")):
        for shift in (1, 30, 53):
            out["boundary-1k-%s-%d" % (name, shift)] = host(kib_index=1) + at_boundary(1024, eol, shift)
    crlf_split = PROLOG + b"\r\n" + b"%" * (1023 - len(PROLOG) - 2 - len(BEGIN)) + b"\r\n" + BEGIN + b"\r\n"
    out["boundary-1k-crlf-split"] = host(kib_index=1) + crlf_split[:1023] + b"\r\n" + BODY + b"\r\n" + END + b"\r\n"
    out["long-line-aligned-marker"] = host() + b"x" * 255 + END + b"\n" + b"y" * 600 + b"\n"
    out["long-line-254-crlf"] = host() + b"z" * 254 + b"\r\n" + BEGIN + b"\r\n" + END + b"\r\n"
    out["long-line-253-crlf"] = host() + b"z" * 253 + b"\r\n" + BEGIN + b"\r\n" + END + b"\r\n"
    out["short-reads"] = host(read_limit=7) + document([packet(b"\r\n")], b"\r\n")
    out["faults"] = host(kib_index=1, stream=0x08, faults=((0, 3), (8, 2), (12, 1))) + at_boundary(1024, b"\n", 20)
    out["no-64-bit"] = host(stream=0x03, read_limit=200) + document([packet(), packet()])
    out["heap-refusal"] = host(heap=2) + document([packet()])
    out["twice-unclosed"] = host(calls=0x1B) + document([packet()])
    return out


def main():
    samples = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "samples")
    corpus = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "corpus")
    os.makedirs(corpus, exist_ok=True)
    for name, data in seeds(samples).items():
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(data)
    print("make_corpus: wrote %d seeds to %s" % (len(seeds(samples)), corpus))


if __name__ == "__main__":
    main()
