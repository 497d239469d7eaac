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
BEGIN = b"<?xpacket begin='\xef\xbb\xbf' id='W5M0MpCehiHzreSzNTczkc9d'?>"
BEGIN_Q = BEGIN.replace(b"'", b'"')
END = b"<?xpacket end='w'?>"
END_Q = END.replace(b"'", b'"')
PROLOG = b"%!PS-Adobe-3.0 EPSF-3.0"
BODY = b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/></x:xmpmeta>"


def host(kib_index=0, read_limit=0, stream=0, calls=0, heap=0, faults=()):
    """The 7 shaping bytes, then the fault pairs."""
    head = bytes([0, kib_index, read_limit, stream, calls, heap, len(faults)])
    return head + b"".join(bytes([kind, call - 1]) for kind, call in faults)


def dos(postscript, preview=b"II*\0" + b"\0" * 40, preview_first=False, trailing=b""):
    """A DOS EPS binary header (30 bytes), the PostScript section and a TIFF preview."""
    if preview_first:
        ps_offset, tiff_offset = 30 + len(preview), 30
    else:
        ps_offset, tiff_offset = 30, 30 + len(postscript)
    header = b"\xc5\xd0\xd3\xc6" + struct.pack("<IIIIIIH", ps_offset, len(postscript), 0, 0, tiff_offset,
                                                   len(preview), 0xFFFF)
    body = preview + postscript if preview_first else postscript + preview
    return header + body + trailing


def packet(eol=b"\n", begin=BEGIN, end=END, body=BODY):
    return begin + eol + body + eol + end


def document(eol=b"\n", *packets):
    lines = [PROLOG, b"%%BoundingBox: 0 0 100 100", b"%%EndComments", *packets, b"showpage", b"%%EOF"]
    return eol.join(lines) + eol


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
    if data[:4] == b"\xc5\xd0\xd3\xc6":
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
    if data[:4] == b"\xc5\xd0\xd3\xc6":
        return dos(cut, preview_first=preview_first)
    return cut


def seeds(samples):
    out = {}
    for name in sorted(os.listdir(samples)) if samples else []:
        if name.endswith(".eps"):
            with open(os.path.join(samples, name), "rb") as f:
                out["sample-" + name[:-4]] = host() + cut_sample(f.read())
    for eol, name in ((b"\n", "lf"), (b"\r\n", "crlf"), (b"\r", "cr")):
        out["plain-" + name] = host() + document(eol, packet(eol))
        out["quotes-" + name] = host() + document(eol, packet(eol, BEGIN_Q, END_Q))
    out["two-packets"] = host() + document(b"\n", packet(), b"%%BeginDocument: x.eps", packet(), b"%%EndDocument")
    out["end-without-begin"] = host() + document(b"\n", END, packet())
    out["nul-in-markers"] = host() + document(b"\n", BEGIN + b"\0junk", BODY, END + b"\0inside")
    out["no-terminator"] = host() + PROLOG + b"\n" + packet()
    out["cr-at-end"] = host() + PROLOG + b"\n" + packet() + b"\r"
    out["eof-first"] = host() + b"%%EOF\n" + packet() + b"\n"
    out["dos-header"] = host(stream=0x20) + dos(document(b"\r\n", packet(b"\r\n")),
                                                trailing=packet() + b"\n")
    out["dos-preview-first"] = host(stream=0x20) + dos(document(b"\n", packet()), preview=b"II*\0" + b"\xff" * 900,
                                                       preview_first=True)
    out["dos-section-ends-mid-line"] = host() + b"\xc5\xd0\xd3\xc6" + struct.pack("<II", 12, 30) + \
        b"%!PS\n" + packet() + b"\n" + packet() + b"\n"
    section = b"%!PS\n" + packet() + b"\n"
    out["dos-section-ends-at-line-end"] = host() + b"\xc5\xd0\xd3\xc6" + struct.pack("<II", 12, len(section)) + \
        section + END + b"\n" + packet() + b"\n"
    out["dos-offset-at-limit"] = host() + b"\xc5\xd0\xd3\xc6" + struct.pack("<II", 0xFFFFFFFF, 40) + packet() + b"\n"
    out["dos-cut-header"] = host() + b"\xc5\xd0\xd3\xc6\x1e\x00"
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
    out["short-reads"] = host(read_limit=7) + document(b"\r\n", packet(b"\r\n"))
    out["faults"] = host(kib_index=1, stream=0x08, faults=((0, 3), (8, 2), (12, 1))) + at_boundary(1024, b"\n", 20)
    out["no-64-bit"] = host(stream=0x03, read_limit=200) + document(b"\n", packet(), packet())
    out["heap-refusal"] = host(heap=2) + document(b"\n", packet())
    out["twice-unclosed"] = host(calls=0x1B) + document(b"\n", packet())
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
