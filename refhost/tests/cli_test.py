#!/usr/bin/env python3
"""End-to-end tests of the epsxmp command: the samples, generated files, bad input, the options.

Usage: cli_test.py --samples DIR [--smoke] [--no-large] -- COMMAND...
COMMAND runs epsxmp (e.g. the built program, or wine-run.sh with epsxmp.exe). --smoke runs
only the few checks that make sense for the Windows build under Wine; --no-large leaves out the
runs over inputs of GiB (for slow wrappers such as valgrind). Every --json record is validated
against refhost/cli/epsxmp-records.schema.json (Debian's python3-jsonschema).
"""
import base64
import hashlib
import json
import os
import pty
import re
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

try:
    import jsonschema
except ImportError:  # the smoke run under Wine needs no schema; the schema tests fail without it
    jsonschema = None

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
import eps_files  # noqa: E402
from eps_files import BEGIN, BEGIN_QUOTES, BODY, DOS_MAGIC, END, END_QUOTES, PROLOG, document, dos_eps  # noqa: E402

COMMAND: list[str] = []
SAMPLES = ""
LARGE = True
# The command's two modes: the packets' ranges and their properties.
MODES: tuple[list[str], ...] = ([], ["--properties"])
SCHEMA_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli", "epsxmp-records.schema.json")
_validator = None
SAMPLE_NAMES = ["no-xmp.eps", "plain.eps", "preview-first.eps", "preview-tiff.eps", "two-packets.eps"]

BEGINS = {BEGIN, BEGIN_QUOTES}
ENDS = {END, END_QUOTES}
TIFF = b"II*\0" + b"\0" * 60  # a TIFF preview's first bytes, before the PostScript section


def expected_packets(data):
    """(offset, length) of each packet, by an independent reading of the line rules: whole
    lines (LF, CR LF or lone CR) equal to a wrapper line, up to a NUL; "%%EOF" ends the scan,
    and so does the end of the PostScript section behind a DOS EPS header. Lines here are
    never longer than 255 bytes where a marker could be."""
    pos, section_end = 0, None
    if data[:4] == DOS_MAGIC:
        offset, length = struct.unpack("<II", data[4:12])
        pos, section_end = offset, offset + length
    packets, start = [], 0
    while pos < len(data):
        stop = pos
        while stop < len(data) and data[stop] not in b"\r\n":
            stop += 1
        text = data[pos:stop].split(b"\0")[0]
        if text == b"%%EOF":
            break
        if text in BEGINS:
            start = pos
        elif text in ENDS:
            packets.append((start, stop - start))
        pos = stop + (2 if data[stop:stop + 2] == b"\r\n" else 1)
        if section_end is not None and pos >= section_end:
            break
    return packets


def shown(text, keep_tab=False):
    """Bytes as a terminal is shown them, by an independent reading: C0 controls and DEL as \\xNN
    (tab, LF, CR as \\t, \\n, \\r; tab kept in packet text), C1 controls as \\u00NN, each byte
    that is not part of valid UTF-8 as \\xNN, the rest as it is."""
    out, at = b"", 0
    while at < len(text):
        lead = text[at]
        length = 1 if lead < 0x80 else 2 if 0xc2 <= lead <= 0xdf else 3 if 0xe0 <= lead <= 0xef else \
            4 if 0xf0 <= lead <= 0xf4 else 0
        try:
            char = text[at:at + length].decode("utf-8") if length else None
        except UnicodeDecodeError:
            char = None
        if char is None:
            out += b"\\x%02x" % lead
            at += 1
            continue
        code = ord(char)
        if char == "\t" and keep_tab:
            out += b"\t"
        elif char in "\t\n\r":
            out += {"\t": b"\\t", "\n": b"\\n", "\r": b"\\r"}[char]
        elif code < 0x20 or code == 0x7f:
            out += b"\\x%02x" % code
        elif 0x80 <= code <= 0x9f:
            out += b"\\u%04x" % code
        else:
            out += text[at:at + length]
        at += length
    return out


def packet_view(packet):
    """The packet as the text view shows it, by an independent reading: lines split at CR LF,
    CR or LF, each line shown (tabs kept), the blank lines before the last one left out."""
    lines = packet.replace(b"\r\n", b"\n").replace(b"\r", b"\n").split(b"\n")
    while len(lines) > 1 and lines[-2].strip(b" \t") == b"":
        del lines[-2]
    return b"".join(shown(line, keep_tab=True) + b"\n" for line in lines)


def run(*args, env=None, timeout=120, cwd=None):
    full_env = dict(os.environ)
    full_env.update(env or {})
    done = subprocess.run(COMMAND + list(args), capture_output=True, timeout=timeout, env=full_env, cwd=cwd)
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


def schema_validator():
    global _validator
    if _validator is None:
        if jsonschema is None:
            raise AssertionError("python3-jsonschema is missing: run this test with Debian's /usr/bin/python3")
        with open(SCHEMA_PATH, encoding="utf-8") as f:
            schema = json.load(f)
        jsonschema.Draft7Validator.check_schema(schema)
        _validator = jsonschema.Draft7Validator(schema)
    return _validator


def validated(records):
    """The records, each checked against the schema (when python3-jsonschema is there to check)."""
    if jsonschema is not None:
        for record in records:
            errors = [e.message for e in schema_validator().iter_errors(record)]
            if errors:
                raise AssertionError("record not valid against the schema: %r: %s" % (record, errors))
    return records


def json_lines(stdout):
    """The records of a --json run, each checked against the schema."""
    return validated([json.loads(line) for line in stdout.decode("utf-8").splitlines()])


def sample(name):
    return os.path.join(SAMPLES, name)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def packet_file(body=BODY, newline=b"\n", quote=b"'"):
    """A small EPS file with one packet and nothing after showpage."""
    return document([eps_files.packet(body, newline, quote)], newline, head=(PROLOG, b"%%EndComments"), tail=(b"showpage",))


class Workspace(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="epsxmp-cli-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def check_json(self, path, objects):
        """The objects for one file agree with the model, the bytes and their digest."""
        data = read(path)
        expected = expected_packets(data)
        if not expected:
            self.assertEqual(len(objects), 1)
            self.assertEqual(objects[0]["packets"], 0)
            return
        self.assertEqual([(o["offset"], o["length"]) for o in objects], expected)
        for index, o in enumerate(objects, 1):
            self.assertEqual(o["index"], index)
            self.assertEqual((o["type"], o["format"]), (1504, "dos-eps") if data[:4] == DOS_MAGIC else (1580, "eps"))
            packet = data[o["offset"]:o["offset"] + o["length"]]
            self.assertEqual(o["sha256"], hashlib.sha256(packet).hexdigest())
            self.assertEqual(o["packet"].encode("utf-8", "surrogateescape"), packet)


class Samples(Workspace):
    def test_text_shows_a_header_line_and_the_text_of_every_packet(self):
        names = ["plain.eps", "two-packets.eps", "no-xmp.eps", "preview-first.eps"]
        code, out, err = run(*[sample(n) for n in names])
        self.assertEqual((code, err), (0, ""))
        titles = {("plain.eps", 1): "A plain EPS sample", ("two-packets.eps", 1): "A page that places plain.eps",
                  ("two-packets.eps", 2): "A plain EPS sample", ("preview-first.eps", 1): "Preview before PostScript"}
        expected = b""
        for name in names:
            data = read(sample(name))
            packets = expected_packets(data)
            if not packets:
                expected += sample(name).encode() + b": no XMP packets (EPS)\n"
            kind = b"DOS EPS" if data[:4] == DOS_MAGIC else b"EPS"  # the file kind as people read it
            for index, (offset, length) in enumerate(packets, 1):
                packet = data[offset:offset + length]
                expected += b"%s: packet %d: offset %d, length %d, sha256 %s, %s, dc:title = \"%s\" [x-default]\n" % (
                    sample(name).encode(), index, offset, length, hashlib.sha256(packet).hexdigest()[:12].encode(),
                    kind, titles[(name, index)].encode())
                expected += packet_view(packet)
        self.assertEqual(out, expected)
        self.assertNotIn(b" " * 100, out, "the padding is left out")

    def test_json_lines_for_every_sample(self):
        code, out, err = run("--json", *[sample(n) for n in SAMPLE_NAMES])
        self.assertEqual((code, err), (0, ""))
        objects = json_lines(out)
        self.assertEqual(sum(1 for o in objects if "index" in o), 5)
        for name in SAMPLE_NAMES:
            with self.subTest(name):
                self.check_json(sample(name), [o for o in objects if o["file"] == sample(name)])

    def test_properties_come_from_the_xmp_parser(self):
        code, out, err = run("--json", "--properties", sample("two-packets.eps"), sample("no-xmp.eps"))
        self.assertEqual((code, err), (0, ""))
        objects = json_lines(out)
        self.assertEqual([o.get("index") for o in objects], [1, 2, None])
        first = {p["path"]: p["value"] for p in objects[0]["properties"]}
        second = {p["path"]: p["value"] for p in objects[1]["properties"]}
        self.assertEqual(first, {"dc:title[1]": "A page that places plain.eps", "dc:title[1]/?xml:lang": "x-default"})
        self.assertEqual(second["dc:subject[1]"], "eps")
        self.assertEqual(second["dc:subject[2]"], "xmp")
        self.assertEqual(second["dc:creator[1]"], "Sample Maker")
        data = read(sample("two-packets.eps"))
        self.assertEqual([(o["offset"], o["length"]) for o in objects[:2]], expected_packets(data))
        for o, (offset, length) in zip(objects, expected_packets(data)):
            self.assertEqual(o["sha256"], hashlib.sha256(data[offset:offset + length]).hexdigest())
        self.assertEqual(objects[2], {"file": sample("no-xmp.eps"), "type": 1580, "format": "eps", "packets": 0})

        code, out, err = run("--properties", sample("plain.eps"))
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.decode(), "\n".join([
            sample("plain.eps") + ": packet 1: 5 properties",
            '  dc:creator[1] = "Sample Maker"',
            '  dc:description = "Drawn by Ghostscript" [x-default]',
            '  dc:subject[1] = "eps"',
            '  dc:subject[2] = "xmp"',
            '  dc:title = "A plain EPS sample" [x-default]', ""]))

    def test_packets_that_are_not_xmp_are_reported_in_property_mode(self):
        path = self.write("broken.eps", packet_file(body=b"<x:xmpmeta><open>"))
        code, out, err = run("--json", "--properties", path)
        self.assertEqual((code, err), (0, ""))
        [o] = json_lines(out)
        self.assertEqual(o["properties"], [])
        self.assertEqual(o["error"], "malformed XML")


class GeneratedFiles(Workspace):
    def test_line_ends_quotes_and_dos_headers(self):
        files = {
            "lf.eps": packet_file(),
            "crlf.eps": packet_file(newline=b"\r\n"),
            "cr.eps": packet_file(newline=b"\r", quote=b'"'),
            "no-terminator.eps": packet_file().rstrip(b"showpage\n").rstrip(b"\n"),
            "after-eof.eps": b"%!PS\n%%EOF\n" + BEGIN + b"\n" + END + b"\n",
            "nul-in-end-line.eps": b"%!PS\n" + BEGIN + b"\nx\n" + END + b"\0junk\n",
            "dos.eps": dos_eps(packet_file(), TIFF, preview_first=True),
            "dos-section-ends-first.eps": dos_eps(b"%!PS\n", TIFF, preview_first=True,
                                                  trailing=BEGIN + b"\n" + END + b"\n"),
            "mixed-quotes.eps": b"%!PS\n" + BEGIN.replace(b"'", b'"', 1) + b"\n" + END + b"\n",
        }
        paths = [self.write(name, data) for name, data in files.items()]
        code, out, err = run("--json", *paths)
        self.assertEqual((code, err), (0, ""))
        objects = json_lines(out)
        for path in paths:
            with self.subTest(os.path.basename(path)):
                self.check_json(path, [o for o in objects if o["file"] == path])
        counts = {os.path.basename(p): sum(1 for o in objects if o["file"] == p and "index" in o) for p in paths}
        self.assertEqual(counts, {"lf.eps": 1, "crlf.eps": 1, "cr.eps": 1, "no-terminator.eps": 1, "after-eof.eps": 0,
                                  "nul-in-end-line.eps": 1, "dos.eps": 1, "dos-section-ends-first.eps": 0,
                                  "mixed-quotes.eps": 1})

    def test_json_stays_valid_for_any_bytes(self):
        body = (b"plain \"quoted\" back\\slash tab\t nul\0 bell\x07 caf\xc3\xa9 \xe2\x82\xac\n"
                b"invalid: \xff \xc3\x28 \xe2\x82 \xed\xa0\x80 \xf4\x90\x80\x80 \xc0\xaf end")
        path = self.write("bytes.eps", packet_file(body=body))
        code, out, err = run("--json", path)
        self.assertEqual((code, err), (0, ""))
        out.decode("utf-8")  # the output itself is valid UTF-8
        [o] = json_lines(out)
        self.check_json(path, [o])
        self.assertIn("caf\u00e9 \u20ac", o["packet"])
        self.assertIn("\udcff \udcc3( \udce2\udc82 \udced\udca0\udc80", o["packet"])

    def test_buffer_sizes_and_parallel_jobs_change_nothing(self):
        # Packets every few KiB, so that they cross the module's buffer edges.
        chunks = [b"%!PS-Adobe-3.0 EPSF-3.0\n"]
        for i in range(120):
            chunks.append(b"%" + b"x" * (i * 37 % 200) + b"\n")
            chunks.append(BEGIN + b"\n<x:xmpmeta xmlns:x='adobe:ns:meta/'/>\n" + b" " * (i * 53 % 3000) + b"\n" + END + b"\n")
        many = self.write("many.eps", b"".join(chunks))
        paths = [many] + [self.write("f%02d.eps" % i, packet_file(body=b"n" * i)) for i in range(30)]
        paths += [sample(n) for n in SAMPLE_NAMES]
        code, reference, err = run("--json", *paths)
        self.assertEqual((code, err), (0, ""))
        self.check_json(many, [o for o in json_lines(reference) if o["file"] == many])
        self.assertEqual(len(expected_packets(read(many))), 120)
        for args in (["--buffer-kib", "1"], ["--buffer-kib=64"], ["-j", "4"], ["-j8", "--buffer-kib", "3"]):
            with self.subTest(args):
                code, out, err = run("--json", *args, *paths)
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(out, reference)

    def test_the_default_workers_give_what_one_gives(self):
        # A tree of EPS files, files that are not EPS, a refused one and empty folders, and the
        # samples; in every mode the run on one worker per processor prints byte for byte what
        # -j 1 prints, messages and exit status included.
        for i in range(40):
            self.write("tree/d%d/f%02d.eps" % (i % 3, i), packet_file(body=b"<n%d/>" % i * (i * 97 % 400)))
        self.write("tree/d0/notes.txt", b"not EPS\n")
        self.write("tree/d1/cut.eps", DOS_MAGIC)
        self.write("tree/d2/sub/none.eps", read(sample("no-xmp.eps")))
        os.makedirs(os.path.join(self.dir, "tree", "d3"))
        empty = os.path.join(self.dir, "empty")
        os.makedirs(empty)
        operands = ["-r", os.path.join(self.dir, "tree"), empty, os.path.join(self.dir, "missing.eps")]
        operands += [sample(n) for n in SAMPLE_NAMES]
        modes: tuple[list[str], ...] = (
            [], ["--json"], ["--properties"], ["--json", "--tag", "dc:*"], ["-l"], ["-L", "--summary"])
        for mode in modes:
            with self.subTest(mode=mode):
                serial = run(*mode, "-j", "1", *operands)
                self.assertIn(serial[0], (1, 2))
                self.assertEqual(run(*mode, *operands), serial)
                self.assertEqual(run(*mode, "-j", "0", *operands), serial)

    def test_files_taken_in_runs_are_written_as_one_worker_writes_them(self):
        # Many small files, so that each worker takes several at a time: runs that end with the
        # list or a folder, and files that fail or are not EPS inside a run. Every worker count
        # prints what -j 1 prints, messages and exit status included.
        for i in range(203):
            name = "many/d%d/f%03d.eps" % (i // 70, i)
            if i % 17 == 5:
                self.write(name, DOS_MAGIC)
            elif i % 23 == 7:
                self.write(name, b"not EPS\n")
            else:
                self.write(name, packet_file(body=b"<n%d/>" % i))
        operands = ["-r", os.path.join(self.dir, "many"), sample("plain.eps")]
        # 183 files with a packet, 12 that fail (a record each in JSON), 9 that are not EPS.
        for mode, status, lines in ((["--json"], 1, 195), (["-l", "--summary"], 2, 183)):
            serial = run(*mode, "-j", "1", *operands)
            self.assertEqual((serial[0], serial[1].count(b"\n")), (status, lines))
            for jobs in ("2", "3", "8"):
                with self.subTest(mode=mode, jobs=jobs):
                    self.assertEqual(run(*mode, "-j", jobs, *operands), serial)

    @unittest.skipUnless(len(os.sched_getaffinity(0)) >= 2, "one processor: the default is one worker")
    def test_by_default_a_file_that_waits_holds_up_no_other(self):
        # Two FIFOs: the first is held open without its data while the second is written.
        # One worker would wait on the first and never open the second; the default opens both.
        first, second = os.path.join(self.dir, "first"), os.path.join(self.dir, "second")
        os.mkfifo(first)
        os.mkfifo(second)
        proc = subprocess.Popen(COMMAND + ["--json", first, second], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        held = open(first, "wb")  # returns once the command has opened it
        opened = []
        opener = threading.Thread(target=lambda: opened.append(open(second, "wb")), daemon=True)
        opener.start()
        opener.join(60)
        try:
            self.assertTrue(opened, "the second FIFO was not opened while the first was held")
            with opened[0] as f:
                f.write(read(sample("plain.eps")))
        finally:
            with held:
                held.write(read(sample("two-packets.eps")))
            opener.join(60)  # on failure: opened once the first is read, and closed empty
            for f in opened:
                f.close()
            out, err = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, err), (0, b""))
        self.assertEqual([(o["file"], o["index"]) for o in json_lines(out)], [(first, 1), (first, 2), (second, 1)])


THUMBNAIL = base64.b64encode(bytes(range(256)) * 12)  # 3072 bytes, 4096 characters
THUMBNAIL_LINES = b"&#xA;".join(THUMBNAIL[i:i + 76] for i in range(0, len(THUMBNAIL), 76))


def described(*, newline=b"\n", padding=40):
    """A packet of the kind applications write: a title, rights in two languages, a description with a
    line break, dates, a tool and a thumbnail in base64 inside an array of structures."""
    rdf = b"""<x:xmpmeta xmlns:x='adobe:ns:meta/'>
<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>
 <rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'
   xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmlns:xmpGImg='http://ns.adobe.com/xap/1.0/g/img/'>
  <dc:title><rdf:Alt><rdf:li xml:lang='x-default'>A page</rdf:li></rdf:Alt></dc:title>
  <dc:rights><rdf:Alt><rdf:li xml:lang='en'>Free</rdf:li><rdf:li xml:lang='fr'>Libre</rdf:li></rdf:Alt></dc:rights>
  <dc:description><rdf:Alt><rdf:li xml:lang='x-default'>First line&#xA;second "line"</rdf:li></rdf:Alt></dc:description>
  <xmp:CreateDate>2026-12-31T10:00:00Z</xmp:CreateDate>
  <xmp:CreatorTool>Drawing Tool 1.0</xmp:CreatorTool>
  <xmp:Thumbnails><rdf:Alt><rdf:li rdf:parseType='Resource'><xmpGImg:format>JPEG</xmpGImg:format>
   <xmpGImg:image>""" + THUMBNAIL_LINES + b"""</xmpGImg:image></rdf:li></rdf:Alt></xmp:Thumbnails>
 </rdf:Description>
</rdf:RDF>
</x:xmpmeta>"""
    body = newline.join(rdf.split(b"\n") + [b" " * 100] * padding)
    return packet_file(body=body, newline=newline)


class Views(Workspace):
    """What people read: the property listing, --tag, the packet view, --raw."""

    def test_property_listing_keeps_one_line_per_property(self):
        path = self.write("described.eps", described())
        code, out, err = run("--properties", path)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.decode().split("\n"), [
            path + ": packet 1: 8 properties",
            '  dc:title = "A page" [x-default]',
            '  dc:rights = "Free" [en]',
            '  dc:rights = "Libre" [fr]',
            '  dc:description = "First line\\nsecond \\"line\\"" [x-default]',
            '  xmp:CreateDate = "2026-12-31T10:00:00Z"',
            '  xmp:CreatorTool = "Drawing Tool 1.0"',
            '  xmp:Thumbnails[1]/xmpGImg:format = "JPEG"',
            '  xmp:Thumbnails[1]/xmpGImg:image = <base64, 3072 bytes decoded; --json prints it whole>',
            ""])
        # The JSON keeps every leaf as it is: qualifiers, line breaks, the whole thumbnail.
        code, out, err = run("--json", "--properties", path)
        self.assertEqual((code, err), (0, ""))
        [o] = json_lines(out)
        leaves = {p["path"]: p["value"] for p in o["properties"]}
        self.assertEqual(leaves["dc:rights[2]/?xml:lang"], "fr")
        self.assertEqual(leaves["dc:description[1]"], 'First line\nsecond "line"')
        self.assertEqual(leaves["xmp:Thumbnails[1]/xmpGImg:image"], THUMBNAIL_LINES.replace(b"&#xA;", b"\n").decode())
        self.assertEqual(len(o["properties"]), 12)

    def test_tag_selects_properties_in_text_and_json(self):
        path = self.write("described.eps", described())
        cases = [
            (["--tag", "dc:*"], ["dc:title[1]", "dc:title[1]/?xml:lang", "dc:rights[1]", "dc:rights[1]/?xml:lang",
                                 "dc:rights[2]", "dc:rights[2]/?xml:lang", "dc:description[1]",
                                 "dc:description[1]/?xml:lang"], 4),
            # In the order asked.
            (["--tag", "xmp:CreateDate", "--tag=dc:rights"], ["xmp:CreateDate", "dc:rights[1]", "dc:rights[1]/?xml:lang",
                                                              "dc:rights[2]", "dc:rights[2]/?xml:lang"], 3),
            (["--tag", "*:image"], ["xmp:Thumbnails[1]/xmpGImg:image"], 1),
            (["--tag", "xmp:Create"], [], 0),
        ]
        for args, paths, lines in cases:
            with self.subTest(args):
                warning = "" if paths else "epsxmp: warning: --tag 'xmp:Create' selected no property\n"
                code, out, err = run("--json", *args, path)
                self.assertEqual((code, err), (0, warning))
                [o] = json_lines(out)
                self.assertEqual([p["path"] for p in o["properties"]], paths)
                code, out, err = run(*args, path)  # --tag implies --properties
                self.assertEqual((code, err), (0, warning))
                listed = out.decode().splitlines()
                if not lines:
                    self.assertEqual(listed, [], "a packet without the properties asked for is left out")
                    continue
                self.assertEqual(listed[0], "%s: packet 1: %d of 8 properties" % (path, lines))
                self.assertEqual(len(listed), 1 + lines)

    def test_packet_view_shows_lines_whatever_their_ends(self):
        expected = None
        for newline in (b"\n", b"\r\n", b"\r"):
            with self.subTest(newline=newline):
                path = self.write("view.eps", described(newline=newline))
                code, out, err = run(path)
                self.assertEqual((code, err), (0, ""))
                header, text = out.split(b"\n", 1)
                [(offset, length)] = expected_packets(read(path))
                self.assertTrue(header.startswith(b"%s: packet 1: offset %d, length %d, sha256 " % (
                    path.encode(), offset, length)), header)
                self.assertTrue(header.endswith(b', dc:title = "A page" [x-default]'), header)
                self.assertNotIn(b"\r", text)
                self.assertEqual(text, packet_view(read(path)[offset:offset + length]))
                self.assertTrue(text.endswith(b"</x:xmpmeta>\n<?xpacket end='w'?>\n"))
                if expected is None:
                    expected = text
                self.assertEqual(text, expected, "the same lines whatever the line ends")
        # A packet that is not XMP still shows; its header has no title.
        path = self.write("broken.eps", packet_file(body=b"<x:xmpmeta>\x1b[2J<open>"))
        code, out, err = run(path)
        self.assertEqual((code, err), (0, ""))
        self.assertRegex(out.decode().splitlines()[0], r": packet 1: offset \d+, length \d+, sha256 [0-9a-f]{12}, EPS$")
        self.assertIn(b"<x:xmpmeta>\\x1b[2J<open>\n", out)
        # C1 controls, which an 8-bit terminal obeys as it obeys ESC: as characters, and as bytes
        # of text that is not UTF-8.
        path = self.write("c1.eps", packet_file(body=b"<x:xmpmeta>\xc2\x9b2J \x9b2J caf\xe9 caf\xc3\xa9</x:xmpmeta>"))
        code, out, err = run(path)
        self.assertEqual((code, err), (0, ""))
        self.assertIn(b"<x:xmpmeta>\\u009b2J \\x9b2J caf\\xe9 caf\xc3\xa9</x:xmpmeta>\n", out)

    def test_raw_writes_the_exact_bytes(self):
        binary = self.write("binary.eps", packet_file(body=b"\r\0\xff\x1b bytes \r\n", newline=b"\r"))
        for paths in ([sample("two-packets.eps")], [binary, sample("no-xmp.eps"), sample("preview-first.eps")]):
            with self.subTest(paths):
                code, out, err = run("--raw", *paths)
                self.assertEqual((code, err), (0, ""))
                expected = b""
                for path in paths:
                    data = read(path)
                    expected += b"".join(data[o:o + n] for o, n in expected_packets(data))
                self.assertEqual(out, expected)
        for other in ("--json", "--properties", "--tag=dc:*"):
            with self.subTest(other):
                code, out, err = run("--raw", other, binary)
                self.assertEqual((code, out), (2, b""))
                self.assertIn("--raw writes the packets' bytes alone", err)


def run_raw(*args, cwd=None):
    """As run, with standard error as bytes: what a terminal would be sent."""
    done = subprocess.run(COMMAND + list(args), capture_output=True, timeout=120, cwd=cwd)
    return done.returncode, done.stdout, done.stderr


class HostileNames(Workspace):
    """File names that hold escape sequences, line feeds, C1 controls and bytes that are not UTF-8:
    shown escaped wherever a person reads them, exact where a program does."""

    RETITLE = b"a\x1b]2;pwn\x07\x1b[41mb.eps"  # retitles an xterm and turns it red
    FORGED = b"x\nforged: packet 1: offset 0.eps"  # a line feed that would forge a header line
    C1 = b"c1\xc2\x9b2J.eps"  # CSI as a character: clears an 8-bit terminal
    RAW = b"r\x9b2J\xff.eps"  # CSI as a raw byte, and a byte that is not UTF-8

    def setUp(self):
        super().setUp()
        self.bdir = os.fsencode(self.dir)
        for name, data in ((self.RETITLE, read(sample("plain.eps"))), (self.FORGED, read(sample("no-xmp.eps"))),
                           (self.C1, read(sample("two-packets.eps"))), (self.RAW, b"just some text\n")):
            with open(os.path.join(self.bdir, name), "wb") as f:
                f.write(data)
        self.missing = os.path.join(self.bdir, b"gone\x1b[2J\n.eps")
        self.names = [os.path.join(self.bdir, n) for n in (self.RETITLE, self.FORGED, self.C1, self.RAW)]

    def assert_safe(self, text):
        """Nothing a terminal would obey: valid UTF-8 whose only controls are line feeds and tabs."""
        decoded = text.decode("utf-8")  # strict: a stray byte 0x80-0x9F or 0xFF fails here
        for char in decoded:
            self.assertFalse((ord(char) < 0x20 and char not in "\n\t") or 0x7f <= ord(char) <= 0x9f,
                             "%r in %r" % (char, decoded))

    def test_headers_messages_and_summary_show_names_escaped(self):
        modes: tuple[list[str], ...] = ([], ["--properties"], ["-j", "3"])
        for mode in modes:
            with self.subTest(mode):
                code, out, err = run_raw(*mode, "--summary", *self.names, self.missing)
                self.assertEqual(code, 1)
                self.assert_safe(out)
                self.assert_safe(err)
                headers = [line for line in out.split(b"\n") if line.startswith(self.bdir)]
                packet = b": packet 1: 5 properties" if "--properties" in mode else b": packet 1: offset "
                self.assertTrue(headers[0].startswith(shown(self.names[0]) + packet), headers[0])
                self.assertEqual(headers[1], shown(self.names[1]) + b": no XMP packets (EPS)")
                self.assertEqual([h.split(b": packet")[0] for h in headers[2:]], [shown(self.names[2])] * 2)
                self.assertEqual(len(headers), 4, "no line forged")
                self.assertEqual(err.split(b"\n"), [
                    shown(self.names[3]) .join([b"epsxmp: ", b": not an EPS file: it starts with neither %!PS nor "
                                                              b"the DOS EPS header C5 D0 D3 C6"]),
                    b"epsxmp: " + shown(self.missing) + b": No such file or directory",
                    b"epsxmp: 5 files, 3 packets, 2 files with XMP, 2 errors", b""])
        self.assertIn(b"\\x1b]2;pwn\\x07\\x1b[41mb.eps", shown(self.names[0]))
        self.assertIn(b"c1\\u009b2J.eps", shown(self.names[2]))
        self.assertIn(b"r\\x9b2J\\xff.eps", shown(self.names[3]))

    def test_walked_and_extracted_names_are_shown_escaped_and_written_exactly(self):
        into = os.path.join(self.bdir, b"out\x1b[0m")
        code, out, err = run_raw("-r", "--extract", into, self.bdir)
        self.assertEqual((code, err), (0, b""))  # the file that is not EPS is skipped in a folder
        self.assert_safe(out)
        self.assertEqual(sorted(os.listdir(into)), sorted([self.RETITLE + b".1.xmp", self.C1 + b".1.xmp",
                                                           self.C1 + b".2.xmp"]))
        self.assertIn(shown(self.names[0]) + b": packet 1: offset 166661, length 3199, sha256 ", out)
        self.assertIn(b", extracted to " + shown(os.path.join(into, self.RETITLE + b".1.xmp")) + b", dc:title", out)
        # Again: the names are taken, and the messages say so, escaped.
        code, out, err = run_raw("-r", "--extract", into, self.bdir)
        self.assertEqual(code, 1)
        self.assert_safe(err)
        self.assertIn(b"epsxmp: " + shown(self.names[0]) + b": cannot extract packet 1 to " +
                      shown(os.path.join(into, self.RETITLE + b".1.xmp")) + b": it already exists\n", err)

    def test_progress_line_shows_the_name_escaped_and_cut_whole(self):
        """The line drawn while a file named to retitle the terminal is read from a FIFO the test
        holds open: it shows the name escaped and cut between whole escapes and characters."""
        import fcntl
        import select
        import termios
        name = b"p\x1b]2;pwn\x07\x1b[41m" + b"\xe6\x9d\x8e" * 30 + b"\x9b.eps"
        fifo = os.path.join(self.bdir, name)
        os.mkfifo(fifo)
        columns = 100
        leader, follower = pty.openpty()
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        process = subprocess.Popen(COMMAND + ["--progress", "--json", fifo], stdout=subprocess.PIPE,
                                   stderr=follower)
        os.close(follower)
        terminal = b""
        try:
            writer = os.open(fifo, os.O_WRONLY)  # waits for the command to open it
            try:
                os.write(writer, packet_file()[:30])
                # Until a whole line is drawn: the name ends it, then the erase to the end of the line.
                while not re.search(rb"file 1 of 1: [^\r]*\x1b\[K", terminal):
                    ready, _, _ = select.select([leader], [], [], 60)
                    self.assertTrue(ready, "no progress line within 60 s: %r" % terminal)
                    terminal += os.read(leader, 65536)
                os.write(writer, packet_file()[30:])
            finally:
                os.close(writer)
            out = process.communicate(timeout=60)[0]
            while True:
                try:
                    piece = os.read(leader, 65536)
                except OSError:  # the command, the terminal's last user, has gone
                    break
                if not piece:
                    break
                terminal += piece
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            os.close(leader)
        self.assertEqual(process.returncode, 0)
        self.assertEqual([os.fsencode(o["file"]) for o in json_lines(out)], [fifo])
        # The command's own escapes are the erase to the end of the line; nothing of the name's.
        self.assert_safe(terminal.replace(b"\r\x1b[K", b"").replace(b"\x1b[K", b"").replace(b"\r", b""))
        drawn = re.search(rb"\r(epsxmp: [^\r]*?)\x1b\[K", terminal)
        assert drawn is not None, terminal
        line = drawn.group(1)
        figures, tail = line.split(b"file 1 of 1: ...")
        self.assertTrue(shown(fifo).endswith(tail), line)
        cut = shown(fifo)[:-len(tail)]
        self.assertFalse(re.search(rb"\\(x[0-9a-f]?|u[0-9a-f]{0,3})$", cut), "an escape cut: %r" % line)
        self.assertNotEqual(cut[-1:], b"\xe6", "a character cut")
        wide = tail.decode("utf-8").count("\u674e")
        self.assertLessEqual(len(figures) + 16 + len(tail.decode("utf-8")) + wide, columns - 1, line)

    def test_lists_and_json_carry_the_exact_names(self):
        with_xmp, without = [self.names[0], self.names[2]], [self.names[1]]
        cases: tuple[tuple[list[str], bytes], ...] = (
            (["-l"], b"".join(n + b"\n" for n in with_xmp)),
            (["-L"], b"".join(n + b"\n" for n in without)),
            (["-l", "-0", "--files-from", "-"], b"".join(n + b"\0" for n in with_xmp)))
        for args, expected in cases:
            with self.subTest(args):
                argv: list[str | bytes] = [*COMMAND, *args, *([] if "-0" in args else self.names)]
                done = subprocess.run(argv, capture_output=True,
                                      input=b"".join(n + b"\0" for n in self.names), timeout=60)
                self.assertEqual(done.returncode, 2)  # the file that is not EPS
                self.assertEqual(done.stdout, expected)
                self.assert_safe(done.stderr)
        code, out, err = run_raw("--json", *self.names, b"")
        records = json_lines(out)
        self.assertEqual([os.fsencode(o["file"]) for o in records],
                         [self.names[0], self.names[1], self.names[2], self.names[2], self.names[3], b""])
        self.assertEqual(err.split(b"\n")[-2], b"epsxmp: '': an empty name names no file")


class BadInput(Workspace):
    def test_each_bad_file_is_named_with_its_reason_and_the_others_are_scanned(self):
        cases = [
            ("missing", os.path.join(self.dir, "missing.eps"), "No such file or directory"),
            ("directory", self.dir, "is a directory (-r scans directories)"),
            ("empty", self.write("empty.eps", b""), "empty file, not EPS"),
            ("not EPS", self.write("notes.txt", b"just some text\n"), "not an EPS file: it starts with neither"),
            ("truncated header", self.write("cut.eps", b"\xc5\xd0\xd3\xc6\x1e\0\0\0\x10\0"),
             "truncated DOS EPS header (10 of 30 bytes)"),
            ("section past the end", self.write("far.eps", DOS_MAGIC + struct.pack("<II", 4096, 5) + b"\0" * 28),
             "the DOS EPS header puts the PostScript section at offset 4096, past the end of the file (40 bytes)"),
        ]
        for what, path, reason in cases:
            with self.subTest(what):
                code, out, err = run("--json", path, sample("plain.eps"), timeout=20)
                self.assertEqual(code, 1)
                self.assertTrue(err.startswith("epsxmp: %s: " % path), err)
                self.assertIn(reason, err)
                self.assertEqual(err.count("\n"), 1)
                objects = json_lines(out)
                self.assertEqual([o["file"] for o in objects], [path, sample("plain.eps")])
                self.assertEqual("epsxmp: %s: %s\n" % (path, objects[0]["error"]), err)

    def test_a_section_cut_short_is_scanned_with_a_warning(self):
        data = dos_eps(packet_file(), TIFF, preview_first=True)
        path = self.write("short.eps", data[:-9])  # drops "showpage\n"
        code, out, err = run("--json", path)
        self.assertEqual(code, 0)
        self.assertEqual(err, "epsxmp: %s: warning: the PostScript section runs past the end of the file (truncated?)\n" % path)
        self.check_json(path, json_lines(out))


class Directories(Workspace):
    def test_recursion_keeps_name_order_and_skips_what_is_not_eps(self):
        top = os.path.join(self.dir, "top")
        self.write("top/b.eps", read(sample("plain.eps")))
        self.write("top/a-notes.txt", b"not EPS\n")
        self.write("top/c.eps", read(sample("no-xmp.eps")))
        self.write("top/sub/d.eps", read(sample("two-packets.eps")))
        self.write("top/sub/image.bin", b"\x89PNG\r\n")
        os.mkfifo(os.path.join(top, "sub", "pipe"))
        os.makedirs(os.path.join(top, "empty"))
        os.symlink(top, os.path.join(top, "sub", "loop"))
        # A link to a file is that file; one that leads nowhere is no file.
        os.symlink(os.path.join("..", "b.eps"), os.path.join(top, "sub", "link.eps"))
        os.symlink("nowhere.eps", os.path.join(top, "sub", "gone.eps"))
        # Each folder's files in name order (bytes: "Z" before "b"), then its subfolders, each
        # walked whole before the next.
        self.write("top/Z.eps", read(sample("no-xmp.eps")))
        self.write("top/sub/deep/e.eps", read(sample("plain.eps")))
        self.write("top/sub/f.eps", read(sample("no-xmp.eps")))
        self.write("top/sub2/a.eps", read(sample("plain.eps")))
        for jobs in ("1", "3"):
            with self.subTest(jobs=jobs):
                code, out, err = run("--json", "-r", "-j", jobs, top + "/")
                self.assertEqual((code, err), (0, ""))
                seen = [(o["file"][len(top):], o.get("index", 0)) for o in json_lines(out)]
                self.assertEqual(seen, [("/Z.eps", 0), ("/b.eps", 1), ("/c.eps", 0), ("/sub/d.eps", 1),
                                        ("/sub/d.eps", 2), ("/sub/f.eps", 0), ("/sub/link.eps", 1),
                                        ("/sub/deep/e.eps", 1),
                                        ("/sub2/a.eps", 1)])

    def test_a_walk_over_many_folders_leaves_descriptors_for_its_files(self):
        # Each folder is held open while its files are scanned, but never so many that a file
        # cannot be opened, whatever the workers and the descriptors the process may open.
        if len(COMMAND) > 1:
            self.skipTest("the program that runs the command (valgrind) takes descriptors of its own")
        for i in range(80):
            self.write("many/f%02d/a.eps" % i, read(sample("plain.eps")))
        for limit, jobs in ((16, 4), (12, 8), (64, 8)):
            with self.subTest(limit=limit, jobs=jobs):
                done = subprocess.run(COMMAND + ["--json", "-r", "-j", str(jobs), os.path.join(self.dir, "many")],
                                      capture_output=True, timeout=120,
                                      preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertEqual([o["file"] for o in json_lines(done.stdout)],
                                 [os.path.join(self.dir, "many/f%02d/a.eps" % i) for i in range(80)])

    def test_a_directory_without_eps_files_is_an_error(self):
        self.write("none/readme.txt", b"no EPS here\n")
        os.makedirs(os.path.join(self.dir, "void"))
        self.write("bad/cut.eps", DOS_MAGIC)
        for name, message in (("none", "no EPS files found"), ("void", "no EPS files found"),
                              ("bad", None)):
            with self.subTest(name):
                path = os.path.join(self.dir, name)
                code, out, err = run("-r", "-j", "2", path, sample("plain.eps"))
                self.assertEqual(code, 1)
                if message:
                    self.assertEqual(err, "epsxmp: %s: %s\n" % (path, message))
                else:
                    self.assertEqual(err, "epsxmp: %s/cut.eps: truncated DOS EPS header (4 of 30 bytes)\n" % path)
                self.assertIn(b"plain.eps: packet 1", out)


class Extract(Workspace):
    def test_writes_exact_bytes_and_never_overwrites(self):
        into = os.path.join(self.dir, "out")
        os.makedirs(into)
        code, out, err = run("--extract", into, sample("two-packets.eps"), sample("plain.eps"))
        self.assertEqual((code, err), (0, ""))
        written = sorted(os.listdir(into))
        self.assertEqual(written, ["plain.eps.1.xmp", "two-packets.eps.1.xmp", "two-packets.eps.2.xmp"])
        data = read(sample("two-packets.eps"))
        for index, (offset, length) in enumerate(expected_packets(data), 1):
            name = os.path.join(into, "two-packets.eps.%d.xmp" % index)
            self.assertEqual(read(name), data[offset:offset + length])
            digest = hashlib.sha256(data[offset:offset + length]).hexdigest()[:12]
            self.assertIn(("packet %d: offset %d, length %d, sha256 %s, EPS, extracted to %s, dc:title = " % (
                index, offset, length, digest, name)).encode(), out)

        # Again: every name exists. Each is an error of its file; a new file is still written.
        with open(os.path.join(into, "plain.eps.1.xmp"), "wb") as f:
            f.write(b"keep me")
        self.write("new/fresh.eps", packet_file())
        code, out, err = run("--json", "--extract", into, sample("plain.eps"), os.path.join(self.dir, "new/fresh.eps"),
                             sample("two-packets.eps"))
        self.assertEqual(code, 1)
        self.assertEqual(err.splitlines(), [
            "epsxmp: %s: cannot extract packet 1 to %s: it already exists" % (sample("plain.eps"),
                                                                             os.path.join(into, "plain.eps.1.xmp")),
            "epsxmp: %s: cannot extract packet 1 to %s: it already exists" % (sample("two-packets.eps"),
                                                                             os.path.join(into, "two-packets.eps.1.xmp")),
            "epsxmp: %s: cannot extract packet 2 to %s: it already exists" % (sample("two-packets.eps"),
                                                                             os.path.join(into, "two-packets.eps.2.xmp")),
        ])
        self.assertEqual(read(os.path.join(into, "plain.eps.1.xmp")), b"keep me")
        fresh = [o for o in json_lines(out) if o["file"].endswith("fresh.eps")]
        self.assertEqual(fresh[0]["extracted"], os.path.join(into, "fresh.eps.1.xmp"))
        self.assertEqual(len(json_lines(out)), 4, "the packets are still listed")

    def test_property_mode_extracts_the_same_bytes(self):
        into = os.path.join(self.dir, "props")
        os.makedirs(into)
        code, out, err = run("--properties", "--extract", into, sample("plain.eps"))
        self.assertEqual((code, err), (0, ""))
        [(offset, length)] = expected_packets(read(sample("plain.eps")))
        self.assertEqual(read(os.path.join(into, "plain.eps.1.xmp")), read(sample("plain.eps"))[offset:offset + length])


class Usage(unittest.TestCase):
    def test_usage_errors_exit_2(self):
        f = sample("plain.eps")
        for args, message in (([], "no file given"), (["--bogus", f], "unknown option --bogus"),
                              (["-x", f], "unknown option -x"),
                              (["--buffer-kib", "0", f], "--buffer-kib: '0' is not a number from 1 to 1048576"),
                              (["--buffer-kib", "2x", f], "is not a number"), (["-j", "257", f], "-j: '257' is not a number from 0 to 256"),
                              (["--jobs"], "option --jobs needs a value"), (["--json=yes", f], "takes no value"),
                              (["--extract", os.path.join(f, "nowhere"), f], "not a directory")):
            with self.subTest(args):
                code, out, err = run(*args)
                self.assertEqual(code, 2)
                self.assertEqual(out, b"")
                self.assertIn(message, err)

    def test_help_and_version(self):
        code, out, err = run("--help")
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.startswith(b"Usage: epsxmp [OPTION]... FILE...\n"))
        for option in (b"--json", b"--properties", b"--extract DIR", b"--buffer-kib N", b"-r, --recursive",
                       b"--files-from FILE", b"-0, --null", b"-q, --quiet", b"-l, --files-with-xmp",
                       b"-L, --files-without-xmp", b"--summary", b"epsxmp-records.schema.json",
                       b"-j, --jobs N", b"--module PATH", b"EPSXMP_MODULE", b"surrogateescape", b"Exit status"):
            self.assertIn(option, out)
        code, out, err = run("--version")
        self.assertEqual(code, 0)
        self.assertRegex(out.decode(), r"^epsxmp \d+\.\d+\.\d+\n$")

    def test_the_module_can_be_named_and_must_load(self):
        missing = os.path.join(SAMPLES, "libnothing.so")
        cases: tuple[tuple[list[str], dict[str, str], int, str], ...] = (
            (["--module", missing], {}, 2, "epsxmp: filter module not found: %s (given by --module; " % missing),
            ([], {"EPSXMP_MODULE": missing}, 2, "epsxmp: filter module not found: %s (named by EPSXMP_MODULE; " % missing),
            (["--module", sample("plain.eps")], {}, 2, "epsxmp: cannot load filter module"),
            (["--module", MODULE], {"EPSXMP_MODULE": missing}, 0, ""))
        for args, env, code_expected, message in cases:
            with self.subTest(args=args, env=env):
                code, out, err = run(*args, sample("plain.eps"), env=env)
                self.assertEqual(code, code_expected)
                self.assertTrue(err.startswith(message), err)
                if code:  # the way out, whatever went wrong
                    self.assertTrue(err.endswith("; name the filter module with --module PATH or the environment "
                                                 "variable EPSXMP_MODULE)\n"), err)


def renamed(objects, name):
    """The records with their "file" replaced by name: the records of the same bytes read another way."""
    return [dict(o, file=name) for o in objects]


def run_fed(args, data, timeout=120):
    """Runs the command with data written to its standard input through a pipe."""
    proc = subprocess.Popen(COMMAND + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    out, err = proc.communicate(input=data, timeout=timeout)
    return proc.returncode, out, err.decode("utf-8", "replace")


def large_eps_pieces(mib):
    """A plain EPS of about mib MiB in pieces of 1 MiB: plain.eps's prolog and packet, comment
    lines, a copy of the packet, the page. The same pieces every time."""
    data = read(sample("plain.eps"))
    page = data.index(b"\n%%Page:") + 1
    begin = data.index(b"<?xpacket begin=")
    end = data.index(b"<?xpacket end=")
    end = data.index(b"\n", end) + 1
    filler = b"% filler line of a large sample: no packet, just PostScript text\n" * 16384
    yield data[:page]
    for _ in range(mib):
        yield filler
    yield data[begin:end]
    yield data[page:]


class StandardInput(Workspace):
    def test_every_way_of_streaming_a_file_gives_its_records(self):
        for name in ("two-packets.eps", "preview-first.eps", "no-xmp.eps"):
            path = sample(name)
            data = read(path)
            for mode in MODES:
                code, out, err = run("--json", *mode, path)
                self.assertEqual((code, err), (0, ""))
                expected = json_lines(out)
                with self.subTest(name=name, mode=mode, how="pipe to -"):
                    code, out, err = run_fed(["--json", *mode, "-"], data)
                    self.assertEqual((code, err), (0, ""))
                    self.assertEqual(json_lines(out), renamed(expected, "-"))
                with self.subTest(name=name, mode=mode, how="pipe to /dev/stdin"):
                    code, out, err = run_fed(["--json", *mode, "/dev/stdin"], data)
                    self.assertEqual((code, err), (0, ""))
                    self.assertEqual(json_lines(out), renamed(expected, "/dev/stdin"))
                with self.subTest(name=name, mode=mode, how="file redirected to -"):
                    with open(path, "rb") as f:
                        done = subprocess.run(COMMAND + ["--json", *mode, "-"], stdin=f, capture_output=True, timeout=60)
                    self.assertEqual((done.returncode, done.stderr), (0, b""))
                    self.assertEqual(json_lines(done.stdout), renamed(expected, "-"))
        # A FIFO, read as any reader does (opening waits for the writer), and process substitution.
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        data = read(sample("two-packets.eps"))
        def write_fifo():
            with open(fifo, "wb") as f:
                f.write(data)
        writer = threading.Thread(target=write_fifo)
        writer.start()
        code, out, err = run("--json", fifo, sample("plain.eps"), timeout=30)
        writer.join()
        self.assertEqual((code, err), (0, ""))
        code, reference, _ = run("--json", sample("two-packets.eps"), sample("plain.eps"))
        expected = json_lines(reference)
        self.assertEqual(json_lines(out), renamed(expected[:2], fifo) + expected[2:])
        done = subprocess.run(["bash", "-c", 'exec "$@" --json <(cat "$0")', sample("two-packets.eps")] + COMMAND,
                              capture_output=True, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        objects = json_lines(done.stdout)
        self.assertRegex(objects[0]["file"], r"^/dev/fd/\d+$")
        self.assertEqual(objects, renamed(expected[:2], objects[0]["file"]))

    def test_bad_and_empty_standard_input(self):
        for what, data, reason in (("empty", b"", "empty file, not EPS"),
                                   ("not EPS", b"hello\n", "not an EPS file"),
                                   ("DOS header past the end", DOS_MAGIC + struct.pack("<II", 4096, 5) + b"\0" * 28,
                                    "past the end of the file (40 bytes)")):
            with self.subTest(what):
                code, out, err = run_fed(["--json", "-"], data)
                self.assertEqual(code, 1)
                self.assertTrue(err.startswith("epsxmp: -: ") and reason in err, err)
                [record] = json_lines(out)
                self.assertEqual(record["file"], "-")
                self.assertIn(reason, record["error"])
        # Read twice: the second time standard input is at its end, whatever the workers (one
        # stream is read by one of them at a time, in order).
        for second in ("-", "/dev/stdin"):
            for jobs in ("1", "4"):
                with self.subTest(second=second, jobs=jobs):
                    code, out, err = run_fed(["--json", "-j", jobs, "-", second], read(sample("plain.eps")))
                    self.assertEqual(code, 1)
                    objects = json_lines(out)
                    self.assertEqual([o["file"] for o in objects], ["-", second])
                    self.assertEqual(objects[0]["sha256"], json_lines(run("--json", sample("plain.eps"))[1])[0]["sha256"])
                    self.assertEqual(objects[1], {"file": second, "error": "empty file, not EPS"})

    def test_a_temporary_folder_that_fills_fails_the_input_with_its_reason(self):
        small = os.path.join(self.dir, "small")
        os.makedirs(small)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", small], capture_output=True).returncode:
            self.skipTest("no tmpfs could be mounted")
        try:
            data = b"".join(large_eps_pieces(1))
            proc = subprocess.Popen(COMMAND + ["--json", "-", sample("plain.eps")], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=small))
            out, err = proc.communicate(input=data, timeout=60)
        finally:
            subprocess.run(["umount", small], check=True)
        self.assertEqual(proc.returncode, 1)
        reason = "cannot keep the input in a temporary file: No space left on device (at offset "
        self.assertTrue(err.decode().startswith("epsxmp: -: " + reason), err)
        objects = json_lines(out)
        failed = [o for o in objects if o["file"] == "-" and "error" in o]
        self.assertEqual(len(failed), 1)
        self.assertTrue(failed[0]["error"].startswith(reason))
        self.assertEqual(objects[-1]["file"], sample("plain.eps"), "the next input is still scanned")

    def test_a_gib_through_a_pipe_gives_the_records_of_the_file_in_flat_memory(self):
        if not LARGE:
            self.skipTest("a GiB through a pipe (--no-large)")
        path = os.path.join(self.dir, "large.eps")
        with open(path, "wb") as f:
            for piece in large_eps_pieces(1024):
                f.write(piece)
        self.assertGreater(os.path.getsize(path), 1 << 30)
        # Peak RSS as /usr/bin/time measures it: of the command alone, from its own start.
        results = {}
        for how in ("file", "pipe"):
            rss = os.path.join(self.dir, "rss-" + how)
            timed = ["/usr/bin/time", "-f", "%M", "-o", rss] + COMMAND
            with tempfile.TemporaryFile(dir=self.dir) as out:
                if how == "file":
                    proc = subprocess.Popen(timed + ["--json", path], stdout=out, stderr=subprocess.PIPE)
                else:
                    proc = subprocess.Popen(timed + ["--json", "-"], stdin=subprocess.PIPE, stdout=out,
                                            stderr=subprocess.PIPE)
                    assert proc.stdin is not None
                    for piece in large_eps_pieces(1024):
                        proc.stdin.write(piece)
                    proc.stdin.close()
                assert proc.stderr is not None
                err = proc.stderr.read()
                proc.wait(timeout=600)
                out.seek(0)
                results[how] = (proc.returncode, err, json_lines(out.read()), int(read(rss).split()[-1]))
        file_code, file_err, file_records, file_rss = results["file"]
        pipe_code, pipe_err, pipe_records, pipe_rss = results["pipe"]
        self.assertEqual((file_code, file_err, pipe_code, pipe_err), (0, b"", 0, b""))
        self.assertEqual(len(file_records), 2)
        self.assertEqual(pipe_records, renamed(file_records, "-"))
        print("\n  peak RSS, 1 GiB --json: regular file %d KiB, standard input from a pipe %d KiB" % (file_rss, pipe_rss),
              file=sys.stderr)
        # The spool keeps the input on disk: a pipe costs what a file costs, not the input's size.
        self.assertLess(pipe_rss, file_rss + 32 * 1024)


class FileLists(Workspace):
    def test_names_from_standard_input_separated_by_nul(self):
        odd = self.write("new\nline.eps", read(sample("plain.eps")))
        spaced = self.write("with space.eps", read(sample("two-packets.eps")))
        missing = os.path.join(self.dir, "missing.eps")
        names = [odd, missing, spaced, sample("no-xmp.eps")]
        code, out, err = run_fed(["--json", "--files-from", "-", "-0"], b"".join(n.encode() + b"\0" for n in names))
        self.assertEqual(code, 1)
        self.assertEqual(err, "epsxmp: %s: No such file or directory\n" % missing)
        objects = json_lines(out)
        self.assertEqual([(o["file"], o.get("index")) for o in objects],
                         [(odd, 1), (missing, None), (spaced, 1), (spaced, 2), (sample("no-xmp.eps"), None)])
        self.assertEqual(objects[1], {"file": missing, "error": "No such file or directory"})
        self.check_json(odd, objects[:1])

        # The same list with find -print0 and through xargs -0.
        listed = subprocess.run(["find", self.dir, "-name", "*.eps", "-print0"], capture_output=True, check=True).stdout
        code, out, err = run_fed(["--json", "--files-from=-", "-0"], listed)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(sorted({o["file"] for o in json_lines(out)}), sorted([odd, spaced]))
        done = subprocess.run(["xargs", "-0"] + COMMAND + ["--json"], input=listed, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(json_lines(done.stdout), json_lines(out))

    def test_names_one_per_line_from_a_file_after_the_operands(self):
        listing = self.write("list.txt", ("%s\n%s\n\n-\n" % (sample("plain.eps"), sample("no-xmp.eps"))).encode())
        code, out, err = run_fed(["--json", sample("two-packets.eps"), "--files-from", listing],
                                 read(sample("preview-tiff.eps")))
        self.assertEqual(code, 1, "the empty line is an empty name")
        self.assertEqual(err, "epsxmp: '': an empty name names no file\n")
        self.assertEqual([o["file"] for o in json_lines(out)],
                         [sample("two-packets.eps")] * 2 + [sample("plain.eps"), sample("no-xmp.eps"), "", "-"])
        for args, message in ((["--files-from", os.path.join(self.dir, "none.txt")],
                               "--files-from %s: No such file or directory" % os.path.join(self.dir, "none.txt")),
                              (["--files-from", "-", "-"], "standard input cannot be both the file list and an input"),
                              (["-0", sample("plain.eps")], "-0 needs --files-from")):
            with self.subTest(args):
                code, out, err = run(*args)
                self.assertEqual((code, out), (2, b""))
                self.assertIn(message, err)
        # An empty list scans nothing and is no error.
        code, out, err = run_fed(["--json", "--files-from", "-", "-0"], b"")
        self.assertEqual((code, out, err), (0, b"", ""))


    def test_a_list_is_scanned_while_it_is_written(self):
        # Each name's record is out before the next name is written: the list stays open, and a
        # command that waited for its end would not answer (the watchdog then ends it).
        first = self.write("first.eps", read(sample("plain.eps")))
        second = self.write("second.eps", read(sample("two-packets.eps")))
        for args in (["-j", "1"], ["-j", "4"], ["-j", "4", "-0"]):
            with self.subTest(args):
                end = b"\0" if "-0" in args else b"\n"
                proc = subprocess.Popen(COMMAND + ["--json", "--files-from", "-"] + args, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                watchdog = threading.Timer(60, proc.kill)
                watchdog.start()
                assert proc.stdin is not None and proc.stdout is not None and proc.stderr is not None
                try:
                    proc.stdin.write(first.encode() + end)
                    proc.stdin.flush()
                    self.assertEqual(json.loads(proc.stdout.readline())["file"], first)
                    proc.stdin.write(second.encode() + end + b"-" + end)
                    proc.stdin.close()
                    rest = json_lines(proc.stdout.read())
                    err = proc.stderr.read().decode()
                    self.assertEqual(proc.wait(), 1)
                finally:
                    watchdog.cancel()
                self.assertEqual([(o["file"], o.get("index"), o.get("error")) for o in rest],
                                 [(second, 1, None), (second, 2, None), ("-", None, "standard input is the file list")])
                self.assertEqual(err, "epsxmp: -: standard input is the file list\n")

    def test_a_list_of_nul_separated_names_without_0_is_refused(self):
        # find -print0 without -0: the names run together on one line, which must not be taken
        # for one name (nor for the first file).
        first = self.write("a.eps", read(sample("plain.eps")))
        second = self.write("b.eps", read(sample("two-packets.eps")))
        listing = self.write("list.txt", b"%s\n%s\nc\0d.eps\n" % (first.encode(), second.encode()))
        for args, data, where in ((["--files-from", "-"], b"%s\0%s\0" % (first.encode(), second.encode()), "-: line 1"),
                                  (["-l", "--files-from", listing], b"", "%s: line 3" % listing)):
            with self.subTest(args):
                code, out, err = run_fed(args, data)
                self.assertEqual((code, out), (2, b""))
                self.assertEqual(err, "epsxmp: --files-from %s holds a NUL byte; use -0 (--null) for "
                                      "NUL-separated names\n" % where)
        code, out, err = run_fed(["-l", "--files-from", "-", "-0"], b"%s\0%s\0" % (first.encode(), second.encode()))
        self.assertEqual((code, out, err), (0, b"%s\0%s\0" % (first.encode(), second.encode()), ""))

    def test_a_closed_standard_input_is_no_list_and_no_file(self):
        def closed_stdin():
            os.close(0)
        for args, code, message in ((["--files-from", "-"], 2, "epsxmp: --files-from -: standard input is closed\n"),
                                    (["--json", "-0", "--files-from", "-"], 2,
                                     "epsxmp: --files-from -: standard input is closed\n"),
                                    (["--json", "-"], 1, "epsxmp: -: standard input is closed\n")):
            with self.subTest(args):
                done = subprocess.run(COMMAND + args, capture_output=True, timeout=60, preexec_fn=closed_stdin)
                self.assertEqual((done.returncode, done.stderr.decode()), (code, message))
                expected = [{"file": "-", "error": "standard input is closed"}] if code == 1 else []
                self.assertEqual(json_lines(done.stdout), expected)


class Records(Workspace):
    def test_an_empty_name_is_recorded_as_it_was_given(self):
        # Shown as '' to a person; given exactly in the records.
        code, out, err = run("--json", "", sample("plain.eps"))
        self.assertEqual((code, err), (1, "epsxmp: '': an empty name names no file\n"))
        records = json_lines(out)
        self.assertEqual(records[0], {"file": "", "error": "an empty name names no file"})
        self.assertEqual(records[1]["file"], sample("plain.eps"))

    def test_every_input_has_a_record_valid_against_the_schema(self):
        os.mkfifo(os.path.join(self.dir, "fifo"))
        self.write("empty-dir/readme.txt", b"no EPS here\n")
        inputs = [sample(n) for n in SAMPLE_NAMES] + [
            os.path.join(self.dir, "missing.eps"),
            self.dir + "/empty-dir",
            self.write("empty.eps", b""),
            self.write("notes.txt", b"just some text\n"),
            self.write("cut.eps", b"\xc5\xd0\xd3\xc6\x1e\0\0\0\x10\0"),
            self.write("far.eps", DOS_MAGIC + struct.pack("<II", 4096, 5) + b"\0" * 28),
            self.write("broken.eps", packet_file(body=b"<x:xmpmeta><open>")),
            self.write("no-begin.eps", b"%!PS\n" + BEGIN.replace(b"'", b'"', 1) + b"\n" + END + b"\n"),
            self.write("short.eps", dos_eps(packet_file(), TIFF, preview_first=True)[:-9]),
        ]
        for mode in MODES:
            with self.subTest(mode=mode):
                code, out, err = run("--json", *mode, *inputs, timeout=60)
                self.assertEqual(code, 1)
                objects = json_lines(out)  # each validated against the schema
                self.assertEqual([n for n in inputs if n in {o["file"] for o in objects}], inputs,
                                 "at least one record per input, in the order of the inputs")
                errors = {o["file"]: o["error"] for o in objects if "index" not in o and "error" in o}
                self.assertEqual(sorted(errors), sorted(inputs[5:11]))
                for name, reason in errors.items():
                    self.assertIn("epsxmp: %s: %s\n" % (name, reason), err)
                self.assertEqual(errors[self.dir + "/empty-dir"], "is a directory (-r scans directories)")
                # Property records keep where and what the packet is.
                for o in (o for o in objects if "index" in o):
                    self.assertIn("offset", o)
                    self.assertIn("sha256", o)
                # With -r a directory without EPS files has its record too.
                code, out, err = run("--json", *mode, "-r", self.dir + "/empty-dir", sample("plain.eps"))
                self.assertEqual(code, 1)
                self.assertEqual(json_lines(out)[0], {"file": self.dir + "/empty-dir", "error": "no EPS files found"})

    def test_a_range_without_a_begin_line_is_flagged(self):
        mixed = BEGIN.replace(b"'", b'"', 1)  # quotes mixed: ordinary text, no begin line
        data = b"%!PS-Adobe-3.0 EPSF-3.0\n" + mixed + b"\n<x:xmpmeta xmlns:x='adobe:ns:meta/'/>\n" + END + b"\n" + packet_file()
        path = self.write("mixed.eps", data)
        code, out, err = run("--json", path)
        self.assertEqual((code, err), (0, ""))
        first, second = json_lines(out)
        self.assertEqual((first["offset"], first["beginLine"]), (0, False))
        self.assertNotIn("beginLine", second)
        self.check_json(path, [first, second])
        code, out, err = run("--json", "--properties", path)
        self.assertEqual((code, err), (0, ""))
        first, second = json_lines(out)
        self.assertEqual((first["offset"], first["length"], first["beginLine"]), (0, data.index(END) + len(END), False))
        self.assertNotIn("beginLine", second)
        for mode in MODES:
            with self.subTest(mode=mode):
                code, out, err = run(*mode, path)
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(out.count(b"no begin line: the range starts at offset 0"), 1)
                self.assertIn(b"%s: packet 1: " % path.encode(), out)

    def test_a_scan_cut_at_4_gib_says_so_and_exits_1(self):
        if not LARGE:
            self.skipTest("5 GiB sparse files (--no-large)")
        head = packet_file()[:-len(b"showpage\n")]
        cut = os.path.join(self.dir, "huge.eps")
        with open(cut, "wb") as f:
            f.write(head)
            f.truncate(5 << 30)  # zeros up to 5 GiB, sparse
        ended = os.path.join(self.dir, "ends-early.eps")
        with open(ended, "wb") as f:
            f.write(head + b"%%EOF\n")
            f.truncate(5 << 30)
        code, out, err = run("--json", cut, ended, timeout=600)
        self.assertEqual(code, 1)
        self.assertEqual(err, "epsxmp: %s: scanned only up to 4 GiB (4294967295 bytes): the module's offsets are 32-bit\n"
                         % cut)
        objects = json_lines(out)
        self.assertEqual([o.get("index") for o in objects], [1, None, 1])
        self.assertEqual(objects[1], {"file": cut, "type": 1580, "format": "eps", "packets": 1, "truncated": True,
                                      "scannedBytes": 4294967295})
        self.assertEqual(objects[2]["file"], ended, "a scan that ends at %%EOF is whole, whatever the size")


class QuietListsAndSummary(Workspace):
    def mixed_folder(self):
        self.write("mixed/a-plain.eps", read(sample("plain.eps")))
        self.write("mixed/b-none.eps", read(sample("no-xmp.eps")))
        self.write("mixed/c-two.eps", read(sample("two-packets.eps")))
        self.write("mixed/d-cut.eps", DOS_MAGIC)
        self.write("mixed/e-none.eps", packet_file(body=b"x")[:24] + b"\n")
        self.write("mixed/notes.txt", b"not EPS\n")
        folder = os.path.join(self.dir, "mixed")
        return folder, [folder + "/" + n for n in ("a-plain.eps", "b-none.eps", "c-two.eps", "d-cut.eps", "e-none.eps")]

    def test_quiet_and_the_lists_of_files_with_and_without_xmp(self):
        folder, (plain, none, two, bad, other) = self.mixed_folder()
        missing = os.path.join(self.dir, "missing.eps")
        error_lines = ["epsxmp: %s: truncated DOS EPS header (4 of 30 bytes)" % bad,
                       "epsxmp: %s: No such file or directory" % missing]
        for args, expected, status in ((["-q"], b"", 0), (["-l"], b"%s\n%s\n" % (plain.encode(), two.encode()), 2),
                                       (["-L"], b"%s\n%s\n" % (none.encode(), other.encode()), 2),
                                       (["--files-with-xmp", "-0"], b"%s\0%s\0" % (plain.encode(), two.encode()), 2),
                                       (["--files-without-xmp", "-j", "3"],
                                        b"%s\n%s\n" % (none.encode(), other.encode()), 2)):
            with self.subTest(args):
                code, out, err = run(*args, "-r", folder, missing)
                self.assertEqual(code, status)
                self.assertEqual(out, expected)
                self.assertEqual(err.splitlines(), error_lines)
        code, out, err = run("-q", sample("plain.eps"))
        self.assertEqual((code, out, err), (0, b"", ""))
        for args in (["-q", "-l"], ["-l", "-L"], ["-l", "--json"], ["-q", "--json"]):
            with self.subTest(args):
                code, out, err = run(*args, sample("plain.eps"))
                self.assertEqual((code, out), (2, b""))
                self.assertIn("cannot be combined", err)

    def test_the_selecting_modes_exit_as_grep_does(self):
        # 0: a file selected; 1: none; 2: a file that could not be scanned, which leaves the
        # answer unknown, unless -q found a packet. The listing modes keep 0 and 1.
        with_xmp, without = sample("plain.eps"), sample("no-xmp.eps")
        refused = self.write("refused.eps", b"not EPS\n")
        empty_folder = os.path.join(self.dir, "empty")
        os.makedirs(empty_folder)
        cases = (  # files: -q, -l, -L, text
            ([with_xmp], 0, 0, 1, 0),
            ([without], 1, 1, 0, 0),
            ([with_xmp, without], 0, 0, 0, 0),
            ([refused], 2, 2, 2, 1),
            ([with_xmp, refused], 0, 2, 2, 1),
            ([refused, without], 2, 2, 2, 1),
            ([os.path.join(self.dir, "missing.eps"), with_xmp], 0, 2, 2, 1),
            (["-r", empty_folder, without], 2, 2, 2, 1),
        )
        for files, *statuses in cases:
            selecting: tuple[list[str], ...] = (["-q"], ["-l"], ["-L"], [])
            for mode, status in zip(selecting, statuses):
                with self.subTest(mode=mode, files=files):
                    self.assertEqual(run(*mode, *files)[0], status)
        # -q with --extract answers for what it wrote too: a packet not extracted is trouble.
        into = os.path.join(self.dir, "out")
        self.write("out/plain.eps.1.xmp", b"taken")
        self.assertEqual(run("-q", "--extract", into, with_xmp)[0], 2)
        # A usage error is 2 as well.
        self.assertEqual(run("-l", "--bogus", with_xmp)[0], 2)

    def test_summary_on_request_and_on_a_terminal(self):
        folder, _ = self.mixed_folder()
        summary = "epsxmp: 5 files, 3 packets, 2 files with XMP, 1 error"
        code, out, err = run("--summary", "--json", "-r", folder, os.path.join(self.dir, "missing.eps"))
        self.assertEqual(code, 1)
        self.assertEqual(err.splitlines()[-1], "epsxmp: 6 files, 3 packets, 2 files with XMP, 2 errors")
        self.assertEqual(len(json_lines(out)), 7)
        code, out, err = run("--summary", "-q", sample("plain.eps"))
        self.assertEqual((code, out, err), (0, b"", "epsxmp: 1 file, 1 packet, 1 file with XMP, 0 errors\n"))
        # Without --summary: only when standard error is a terminal, and only for several files.
        code, out, err = run("-l", "-r", folder)
        self.assertNotIn("files with XMP", err)
        follower: int | None
        for args, shown in ((["-r", folder], True), ([sample("plain.eps")], False)):
            with self.subTest(args):
                leader, follower = pty.openpty()
                try:
                    subprocess.run(COMMAND + ["-l"] + args, stdout=subprocess.PIPE, stderr=follower, timeout=60)
                    os.close(follower)
                    follower = None
                    text = b""
                    while True:
                        try:
                            piece = os.read(leader, 4096)
                        except OSError:
                            break
                        if not piece:
                            break
                        text += piece
                finally:
                    os.close(leader)
                    if follower is not None:
                        os.close(follower)
                self.assertEqual(summary.encode() in text, shown, text)


def windows(path):
    """A path as the Windows build prints it: with its own separators."""
    return path.replace("/", "\\")


class Smoke(Workspace):
    """The Windows build under Wine: samples in both modes, a missing file, the conventions of
    Windows (wildcards expanded, native separators)."""

    def test_sample(self):
        code, out, err = run("--json", sample("two-packets.eps"), sample("preview-first.eps"))
        self.assertEqual((code, err), (0, ""))
        objects = json_lines(out)
        for name in ("two-packets.eps", "preview-first.eps"):
            data = read(sample(name))
            mine = [o for o in objects if o["file"] == windows(sample(name))]
            self.assertEqual([(o["offset"], o["length"]) for o in mine], expected_packets(data))
            for o in mine:
                packet = data[o["offset"]:o["offset"] + o["length"]]
                self.assertEqual(o["sha256"], hashlib.sha256(packet).hexdigest())
        code, out, err = run("--properties", sample("plain.eps"))
        self.assertEqual((code, err), (0, ""))
        self.assertIn("Sample Maker".encode(), out)  # parity_test.py compares property mode whole
        # The packet view and --raw: CR LF stays out of the bytes, whatever the console.
        code, out, err = run("--raw", sample("two-packets.eps"))
        self.assertEqual((code, err), (0, ""))
        data = read(sample("two-packets.eps"))
        self.assertEqual(out, b"".join(data[o:o + n] for o, n in expected_packets(data)))
        code, out, err = run(sample("plain.eps"))
        self.assertEqual((code, err), (0, ""))
        [(offset, length)] = expected_packets(read(sample("plain.eps")))
        self.assertEqual(out.replace(b"\r\n", b"\n").split(b"\n", 1)[1],
                         packet_view(read(sample("plain.eps"))[offset:offset + length]))

    def test_standard_input_from_a_pipe(self):
        code, out, err = run_fed(["--json", "-"], read(sample("two-packets.eps")))
        self.assertEqual((code, err), (0, ""))
        objects = json_lines(out)
        self.assertEqual([(o["file"], o["offset"], o["length"]) for o in objects],
                         [("-", offset, length) for offset, length in expected_packets(read(sample("two-packets.eps")))])

    def test_missing_file(self):
        code, out, err = run(os.path.join(SAMPLES, "missing.eps"), sample("plain.eps"))
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("epsxmp: %s: " % windows(os.path.join(SAMPLES, "missing.eps"))), err)
        self.assertIn(b"plain.eps: packet 1: offset", out)

    def test_wildcards_are_expanded_and_paths_shown_natively(self):
        for name in ("b.eps", "a.eps", "c.txt"):
            self.write("in/" + name, read(sample("plain.eps")))
        self.write("in/sub/d.eps", read(sample("no-xmp.eps")))
        code, out, err = run("--json", "in/*.eps", "in/?.txt", cwd=self.dir)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual([o["file"] for o in json_lines(out)], ["in\\a.eps", "in\\b.eps", "in\\c.txt"])
        # Option values stay as typed; a pattern that matches nothing is an error of its own.
        code, out, err = run("--json", "in/none*.eps", "--extract", "in/x*", "in/a.eps", cwd=self.dir)
        self.assertEqual(code, 2)
        self.assertTrue(err.startswith("epsxmp: --extract in\\x*: not a directory"), err)
        code, out, err = run("--json", "in/none*.eps", "in/a.eps", cwd=self.dir)
        self.assertEqual(code, 1)
        self.assertEqual(err.splitlines(), ["epsxmp: in\\none*.eps: no file matches"])
        records = json_lines(out)
        self.assertEqual(records[0], {"file": "in\\none*.eps", "error": "no file matches"})
        self.assertEqual([o["file"] for o in records[1:]], ["in\\a.eps"])
        # Directories walked with -r, and extracted files, are named with backslashes too.
        os.makedirs(os.path.join(self.dir, "out"))
        code, out, err = run("-r", "--extract", "out/", "in/", cwd=self.dir)
        self.assertEqual((code, err), (0, ""))
        self.assertIn(b"in\\sub\\d.eps: no XMP packets (EPS)", out)
        self.assertIn(b"extracted to out\\a.eps.1.xmp", out)

    def typed_at_cmd(self, arguments):
        """epsxmp.exe run by cmd from a batch file whose line holds the arguments exactly as typed
        at a cmd prompt, quotes and all (Wine would quote an argument of its own command line only
        where it holds a blank); (exit status, standard output, standard error)."""
        program = "Z:" + os.path.abspath(COMMAND[-1]).replace("/", "\\")
        self.write("typed.bat", b'@"%s" %s\r\n@exit /b %%errorlevel%%\r\n' % (program.encode(), arguments.encode()))
        done = subprocess.run(COMMAND[:-1] + ["cmd", "/c", "typed.bat"], capture_output=True, timeout=120, cwd=self.dir)
        return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")

    def test_wildcards_as_typed_at_cmd(self):
        for name in ("two.eps", "one.eps", "notes.txt"):
            self.write("My Drawings/" + name, read(sample("plain.eps")))
        self.write("in/a.eps", read(sample("no-xmp.eps")))
        drawings = ["My Drawings\\one.eps", "My Drawings\\two.eps"]
        for typed, files in (('"My Drawings\\*.eps"', drawings),
                             ('My" "Drawings\\*.eps', drawings),
                             ('"My Drawings\\o?e.eps" in\\*', drawings[:1] + ["in\\a.eps"]),
                             ('"%s\\My Drawings\\t*"' % ("Z:" + self.dir.replace("/", "\\")),
                              ["Z:" + self.dir.replace("/", "\\") + "\\My Drawings\\two.eps"])):
            with self.subTest(typed=typed):
                code, out, err = self.typed_at_cmd("--json " + typed)
                self.assertEqual((code, err), (0, ""))
                self.assertEqual([o["file"] for o in json_lines(out)], files)
        # A pattern that matches nothing, quoted or not, in a folder that is there or not.
        code, out, err = self.typed_at_cmd('-l "My Drawings\\none*.eps" nowhere\\*.eps "My Drawings\\one.eps"')
        self.assertEqual(code, 2)
        self.assertEqual(out.replace(b"\r\n", b"\n"), b"My Drawings\\one.eps\n")
        self.assertEqual(err.replace("\r\n", "\n").splitlines(), [
            "epsxmp: My Drawings\\none*.eps: no file matches", "epsxmp: nowhere\\*.eps: no file matches"])

    def test_slash_question_mark_shows_the_help(self):
        code, out, err = run("--help")
        for args in (["/?"], ["/?", sample("plain.eps")]):
            with self.subTest(args=args):
                self.assertEqual(run(*args), (0, out, ""))
        self.assertTrue(out.startswith(b"Usage: epsxmp"), out[:80])
        self.assertEqual(self.typed_at_cmd("/?"), (0, out, ""))


if __name__ == "__main__":
    args = sys.argv[1:]
    smoke = "--smoke" in args
    LARGE = "--no-large" not in args
    args = [a for a in args if a not in ("--smoke", "--no-large")]
    SAMPLES = args[args.index("--samples") + 1]
    MODULE = args[args.index("--module") + 1] if "--module" in args[:args.index("--")] else ""
    COMMAND = args[args.index("--") + 1:]
    suite = unittest.TestSuite()
    loader = unittest.TestLoader()
    cases: list[type[unittest.TestCase]] = [Smoke] if smoke else [
        Samples, GeneratedFiles, Views, HostileNames, BadInput, Directories, Extract, Usage, StandardInput, FileLists,
        Records, QuietListsAndSummary]
    for case in cases:
        suite.addTests(loader.loadTestsFromTestCase(case))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
