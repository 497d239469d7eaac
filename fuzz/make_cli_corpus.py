#!/usr/bin/env python3
"""Writes the seeds of the fuzz targets of the command's parts into fuzz/corpus-<target>/: the
packets of samples/ and the kinds of names, packet text, property values, command lines and
name lists the command's tests use (controls, C1, escape sequences, stray and overlong UTF-8,
wide and combining characters, CR / CR LF / LF, padding, NUL). Seeds found by fuzzing
(regress-*) are kept by hand and not touched here.

Usage: make_cli_corpus.py [SAMPLES_DIR] [FUZZ_DIR]
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from eps_files import BEGIN, END  # noqa: E402

SEP = b"\xfe\xfe"

NAMES = [
    b"plain.eps", b"", b"-", b"dir/sub/file.eps", b"C:\\Users\\a\\file.eps", b"a\x1b]0;pwned\x07.eps",
    b"a\x1b[2J\x1b[H.eps", b"\x9b31m.eps", b"\xc2\x9b31m.eps", b"\xc2\x85next.eps", b"line\nbreak.eps",
    b"tab\there.eps", b"cr\rreturn.eps", b"\x7fdel.eps", b"\xff\xfe.eps", b"\xc0\x80overlong.eps",
    b"\xed\xa0\x80surrogate.eps", b"\xf4\x90\x80\x80.eps", b"cut\xe4\xb8", b"\xe4\xb8\xad\xe6\x96\x87.eps",
    b"\xf0\x9f\x98\x80 emoji.eps", b"e\xcc\x81\xcc\x81.eps", b"\xe2\x80\x8bzero.eps", b"literal\\x1b.eps",
    b"back\\\\slash\\u009b.eps", b"x" * 300 + b".eps", b"\xe4\xb8\xad" * 100,
]

PACKET_TEXTS = [
    BEGIN + b"\n<x:xmpmeta/>\n" + b" " * 100 + b"\n" * 3 + END,
    BEGIN + b"\r\n<x:xmpmeta/>\r\n  \r\n\t\r\n" + END + b"\r\n",
    BEGIN + b"\r<a>\x1b[31m</a>\r" + b" " * 40 + b"\r" + END,
    b"text\x00nul\x9b\xc2\x9b\xc2\x85\x7f\x01\n\xe4\xb8\n\xe4\xb8\xad\t\tend",
    b"\n\n   \n\t\n",
    b"only text without a line end",
    b"lines\\x1b spelt\\u009b\n\\\\\n  \\t",
    b"a" * 1100 + b"\n \n" + b"b" * 1030,
    b"c" * 5000 + b"\n\n" + b"\x80" * 1100,
]

VALUES = [
    b"A page", b"line\nbreak\r\ttab \"quoted\" back\\slash", b"\x1b[31mred\x1b[0m", b"\xc2\x85\xc2\x9b",
    b"\xe2\x80\xa8\xe2\x80\xa9", b"\xff\xfe", b"QUJD" * 80, b"QUJD" * 79 + b"QQ==", b"QUJD\r\n" * 60,
    b"\x01" * 300, b"text " * 60, b"\xe4\xb8\xad" * 100,
]


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def sample_packets(samples):
    packets = []
    for name in sorted(os.listdir(samples)):
        if name.endswith(".eps"):
            with open(os.path.join(samples, name), "rb") as f:
                data = f.read()
            packets += re.findall(rb"<\?xpacket begin=.*?<\?xpacket end=[^>]*>", data, re.S)
    return packets


def main():
    samples = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "samples")
    fuzz = sys.argv[2] if len(sys.argv) > 2 else HERE
    packets = sample_packets(samples) + PACKET_TEXTS

    folder = os.path.join(fuzz, "corpus-names")
    for k, name in enumerate(NAMES):
        others = SEP.join([b"cannot open: " + NAMES[(k + 1) % len(NAMES)], NAMES[(k + 3) % len(NAMES)],
                           b"dc:title" + VALUES[k % len(VALUES)]])
        write(folder, "name-%02d" % k, bytes([k * 7 % 120, k * 37 % 256]) + name + SEP + others)

    folder = os.path.join(fuzz, "corpus-view")
    for k, text in enumerate(packets):
        write(folder, "packet-%02d" % k, bytes([k * 5 % 32, 0]) + text)
    for k, value in enumerate(VALUES):
        fields = [b"dc:title[1]", value, b"dc:subject[%d]" % k, VALUES[(k + 1) % len(VALUES)],
                  b"xmp:\x1b[2Jpath", b"v"]
        write(folder, "properties-%02d" % k, bytes([k, 0x55 if k % 2 else 0xFF]) + SEP.join(fields))

    folder = os.path.join(fuzz, "corpus-records")
    for k, name in enumerate(NAMES):
        packet = packets[k % len(packets)]
        fields = [name, b"read error: \x1b" if k % 2 else b"", b"out/" + name + b".1.xmp", packet,
                  b"not valid XMP: \xff", b"http://purl.org/dc/elements/1.1/", b"dc:title[1]", VALUES[k % len(VALUES)],
                  b"http://ns.example/\x00", b"x:p/?xml:lang", b"x-default"]
        write(folder, "record-%02d" % k, bytes([k * 11 % 256, k % 32, k * 13 % 128]) + SEP.join(fields))

    folder = os.path.join(fuzz, "corpus-arguments")
    lines = [
        [b"--json", b"a.eps", b"--", b"-b.eps"], [b"-rj", b"4", b"dir", b"*.eps"], [b"-j4", b"--tag", b"dc:*", b"x.eps"],
        [b"--files-from", b"list*.txt", b"-0"], [b"--files-from=-", b"-l", b"-0"], [b"--extract", b"out dir", b"a b.eps"],
        [b"--buffer-kib", b"1048577", b"a"], [b"--module", b"C:\\mod\\\"x\".dll", b"\"q\"", b"back\\\\"],
        [b"-q", b"-l", b"x"], [b"--raw", b"--json", b"x"], [b"-", b"--files-from", b"-"], [b"\t", b" ", b""],
    ]
    for k, args in enumerate(lines):
        write(folder, "command-%02d" % k, bytes([k]) + b"\0".join(args))
    lists = [b"a.eps\nb.eps\n", b"a.eps\r\nb.eps\r\n\r\n", b"a\rb\n\n\nc", b"one\0two\0\0three", b"line\0nul\n",
             b"", b"\n", b"\0", b"\r\n", b"x" * 5000 + b"\n" + b"\xff\xfe\n", b"trailing\r"]
    for k, data in enumerate(lists):
        write(folder, "list-%02d" % k, bytes([k * 3]) + data)


if __name__ == "__main__":
    main()
