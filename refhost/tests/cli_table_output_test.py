#!/usr/bin/env python3
"""End-to-end tests of the one-line-per-file views (-T, --csv, --packets, -T --json), of --tag's
order and warning, and of --dsc, on generated files and the samples.

Usage: cli_table_output_test.py --samples DIR [--windows] -- COMMAND...
--windows runs the cases whose file names Windows can hold (under Wine, say). Every --json record
is validated against refhost/cli/epsxmp-records.schema.json (Debian's python3-jsonschema).
"""
import csv
import io
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli_test  # noqa: E402
from cli_test import Workspace, json_lines, sample  # noqa: E402
from eps_files import document, dos_eps, packet  # noqa: E402

WINDOWS = False
RDF = b"xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'"
NAMESPACES = (b"xmlns:dc='http://purl.org/dc/elements/1.1/' xmlns:xmp='http://ns.adobe.com/xap/1.0/'")


def xmp(*properties):
    """A packet holding these dc: and xmp: properties (each an element as the XMP text spells it)."""
    return packet(b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF " + RDF + b"><rdf:Description rdf:about='' " +
                  NAMESPACES + b">" + b"".join(properties) + b"</rdf:Description></rdf:RDF></x:xmpmeta>")


def alt(name, *texts):
    items = b"".join(b"<rdf:li xml:lang='%s'>%s</rdf:li>" % (lang, text) for lang, text in texts)
    return b"<%s><rdf:Alt>%s</rdf:Alt></%s>" % (name, items, name)


def seq(name, *items, kind=b"Seq"):
    return b"<%s><rdf:%s>%s</rdf:%s></%s>" % (name, kind, b"".join(b"<rdf:li>%s</rdf:li>" % i for i in items),
                                             kind, name)


def simple(name, value):
    return b"<%s>%s</%s>" % (name, value, name)


def eps(*parts, head=None):
    return document(list(parts), head=head) if head else document(list(parts))


# Files of every kind a table meets: a language alternative with and without x-default, an
# array, a value with a tab, a line break, a backslash and a quote, a property missing, one
# given in two packets, a packet without properties, and no packet.
FILES = {
    "alt.eps": eps(xmp(alt(b"dc:title", (b"de", b"Karte"), (b"x-default", b"Map")),
                       seq(b"dc:creator", b"Ann", b"Bo, Jr."), simple(b"xmp:CreatorTool", b"Tool 1"))),
    "no-default.eps": eps(xmp(alt(b"dc:title", (b"en", b"Free"), (b"fr", b"Libre")))),
    "odd values.eps": eps(xmp(alt(b"dc:title", (b"x-default", b"tab\there\nnext \\ &quot;q&quot; -")),
                              seq(b"dc:subject", b"", b"x", kind=b"Bag"))),
    "two.eps": eps(xmp(alt(b"dc:title", (b"x-default", b"Page"))),
                   xmp(alt(b"dc:title", (b"x-default", b"Placed")), seq(b"dc:creator", b"Cy"))),
    "empty.eps": eps(xmp()),
    "none.eps": eps(b"%no packet here"),
}
TAGS = ["dc:title", "dc:creator", "xmp:CreatorTool", "dc:subject", "dc:title"]  # dc:title twice
# The exact values of each file's cells, in TAGS order.
VALUES: dict[str, list[list[str]]] = {
    "alt.eps": [["Map"], ["Ann", "Bo, Jr."], ["Tool 1"], [], ["Map"]],
    "no-default.eps": [["Free", "Libre"], [], [], [], ["Free", "Libre"]],
    "odd values.eps": [['tab\there\nnext \\ "q" -'], [], [], ["", "x"], ['tab\there\nnext \\ "q" -']],
    "two.eps": [["Page", "Placed"], ["Cy"], [], [], ["Page", "Placed"]],
    "empty.eps": [[], [], [], [], []],
    "none.eps": [[], [], [], [], []],
}
TSV_CELLS = {
    "alt.eps": ["Map", "Ann, Bo, Jr.", "Tool 1", "-", "Map"],
    "no-default.eps": ["Free, Libre", "-", "-", "-", "Free, Libre"],
    "odd values.eps": ['tab\\there\\nnext \\\\ "q" -', "-", "-", ", x", 'tab\\there\\nnext \\\\ "q" -'],
    "two.eps": ["Page, Placed", "Cy", "-", "-", "Page, Placed"],
    "empty.eps": ["-"] * 5,
    "none.eps": ["-"] * 5,
}
# Names no line of a table may be broken by; not files that Windows can hold.
HOSTILE = {"tab\there.eps": "tab\\there.eps", "line\nbreak.eps": "line\\nbreak.eps",
           'quote"d,.eps': 'quote"d,.eps', "back\\slash.eps": "back\\\\slash.eps",
           "esc\x1b[2J.eps": "esc\\x1b[2J.eps"}


def run(*args):
    """cli_test.run, with the messages' line ends as on Linux."""
    code, out, err = cli_test.run(*args)
    return code, out, err.replace("\r\n", "\n") if WINDOWS else err


def named(path):
    """A path as the command prints it: with Windows's separators on Windows (where -T shows a
    name's backslashes as they stand: no Windows name holds a character that is escaped)."""
    return path.replace("/", "\\") if WINDOWS else path


def lines(out):
    """The text lines of a run (Windows's console text ends them with CR LF)."""
    text = out.decode()
    return (text.replace("\r\n", "\n") if WINDOWS else text).split("\n")


def tag_args(tags):
    return [a for t in tags for a in ("--tag", t)]


class Table(Workspace):
    def files(self, names=FILES):
        return [self.write(name, FILES.get(name, FILES["alt.eps"])) for name in names]

    def test_one_line_per_file_cells_in_the_order_asked(self):
        paths = self.files()
        for jobs in ("1", "4"):
            code, out, err = run("-T", "-j", jobs, *tag_args(TAGS), *paths)
            self.assertEqual((code, err), (0, ""), jobs)
            self.assertEqual(lines(out),
                             ["\t".join([named(path)] + TSV_CELLS[os.path.basename(path)]) for path in paths] + [""])

    def test_csv_reads_back_exactly_under_its_heading(self):
        paths = self.files()
        code, out, err = run("--csv", *tag_args(TAGS), *paths)
        self.assertEqual((code, err), (0, ""))
        self.assertTrue(out.endswith(b"\r\n") and b"\n" not in out.replace(b"\r\n", b"").replace(b"here\nnext", b""))
        rows = list(csv.reader(io.StringIO(out.decode(), newline="")))
        self.assertEqual(rows[0], ["file"] + TAGS)
        self.assertEqual(rows[1:], [[named(path)] + [", ".join(v) for v in VALUES[os.path.basename(path)]]
                                    for path in paths])

    def test_json_rows_hold_the_values_as_they_are(self):
        paths = self.files()
        code, out, err = run("-T", "--json", *tag_args(TAGS), *paths)
        self.assertEqual((code, err), (0, ""))
        records = json_lines(out)
        self.assertEqual([r["file"] for r in records], [named(path) for path in paths])
        for record, path in zip(records, paths):
            values = VALUES[os.path.basename(path)]
            self.assertEqual(record["columns"], dict(zip(TAGS, values)))  # dc:title twice is one member
            self.assertEqual(record["type"], 1580)

    def test_a_line_per_packet(self):
        paths = self.files(["two.eps", "none.eps"])
        code, out, err = run("-T", "--packets", "--tag", "dc:title", "--tag", "dc:creator", *paths)
        self.assertEqual((code, err), (0, ""))
        first, none = named(paths[0]), named(paths[1])
        self.assertEqual(lines(out), [first + "\t1\tPage\t-", first + "\t2\tPlaced\tCy", none + "\t-\t-\t-", ""])
        code, out, err = run("--csv", "--packets", "--tag", "dc:title", *paths)
        self.assertEqual(out.decode().split("\r\n"), ["file,packet,dc:title", first + ",1,Page", first + ",2,Placed",
                                                      none + ",,", ""])
        code, out, err = run("-T", "--packets", "--json", "--tag", "dc:title", *paths)
        self.assertEqual([(r.get("index"), r["columns"]) for r in json_lines(out)],
                         [(1, {"dc:title": ["Page"]}), (2, {"dc:title": ["Placed"]}), (None, {"dc:title": []})])

    def test_failed_files_have_no_line_and_their_message(self):
        [good] = self.files(["alt.eps"])
        text = self.write("text.txt", b"not PostScript\n")
        missing = os.path.join(self.dir, "missing.eps")
        code, out, err = run("-T", "--tag", "dc:title", good, text, missing)
        self.assertEqual(code, 1)
        self.assertEqual(lines(out), [named(good) + "\tMap", ""])
        self.assertIn(named(text) + ": ", err)
        self.assertIn(named(missing) + ": ", err)
        code, out, err = run("-T", "--json", "--tag", "dc:title", good, text, missing)
        self.assertEqual([sorted(r) for r in json_lines(out)],
                         [["columns", "file", "format", "type"], ["error", "file"], ["error", "file"]])

    def test_hostile_names_stay_on_their_line(self):
        if WINDOWS:
            self.skipTest("names Windows cannot hold")
        paths = [self.write(name, FILES["alt.eps"]) for name in HOSTILE]
        code, out, err = run("-T", "--tag", "dc:title", *paths)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.decode().split("\n"),
                         [os.path.join(self.dir, "") + shown + "\tMap" for shown in HOSTILE.values()] + [""])
        code, out, err = run("--csv", "--tag", "dc:title", *paths)
        self.assertEqual(list(csv.reader(io.StringIO(out.decode(), newline="")))[1:], [[p, "Map"] for p in paths])
        code, out, err = run("-T", "--json", "--tag", "dc:title", *paths)
        self.assertEqual([r["file"] for r in json_lines(out)], paths)

    def test_usage(self):
        [path] = self.files(["alt.eps"])
        cases = [
            (["-T", path], "-T and --csv need a --tag for each column"),
            (["--csv", "--json", "--tag", "dc:title", path], "--csv and --json cannot be combined"),
            (["--packets", "--tag", "dc:title", path], "--packets goes with -T or --csv"),
            (["-T", "-l", "--tag", "dc:title", path], "-T, --csv and --dsc list what files hold"),
            (["--dsc", "-q", path], "-T, --csv and --dsc list what files hold"),
        ]
        for args, message in cases:
            code, out, err = run(*args)
            self.assertEqual((code, out), (2, b""), args)
            self.assertIn(message, err)


class TagOrder(Workspace):
    def test_order_asked_unmatched_packets_left_out_and_one_warning_per_run(self):
        paths = [self.write(name, FILES[name]) for name in ("alt.eps", "two.eps", "none.eps")]
        for jobs in ("1", "3"):
            code, out, err = run("-j", jobs, "--tag", "xmp:CreatorTool", "--tag", "dc:creator", "--tag", "title",
                                 "--tag", "Creater", *paths)
            self.assertEqual(code, 0)
            self.assertEqual(lines(out), [
                named(paths[0]) + ": packet 1: 3 of 5 properties",  # lines: an array's items are one each
                '  xmp:CreatorTool = "Tool 1"',
                '  dc:creator[1] = "Ann"',
                '  dc:creator[2] = "Bo, Jr."',
                named(paths[1]) + ": packet 2: 1 of 2 properties",  # packet 1 has no creator: not listed
                '  dc:creator[1] = "Cy"',
                named(paths[2]) + ": no XMP packets (EPS)",
                "",
            ])
            self.assertEqual(err, "epsxmp: warning: --tag 'title' selected no property; did you mean dc:title?\n"
                                  "epsxmp: warning: --tag 'Creater' selected no property; did you mean dc:creator?\n")
        # A pattern that some file of the run has gets no warning; with --dsc the names of the
        # comments are suggested too.
        code, out, err = run("--tag", "dc:title", paths[2], paths[0])
        self.assertEqual((code, err), (0, ""))
        code, out, err = run("--dsc", "--tag", "bounding", paths[2])
        self.assertEqual(err, "epsxmp: warning: --tag 'bounding' selected no property\n")
        code, out, err = run("--dsc", "--tag", "boundingbox", paths[2])
        self.assertEqual(err, "epsxmp: warning: --tag 'boundingbox' selected no property; did you mean "
                              "dsc:BoundingBox?\n")


# DSC headers as real tools write them (values as they read back).
IMAGEMAGICK = (b"%!PS-Adobe-3.0 EPSF-3.0", b"%%Creator: (ImageMagick)", b"%%Title: (photo.eps)",
               b"%%CreationDate: (2026-12-31T10:00:00+00:00)", b"%%BoundingBox: 0 0 20 10",
               b"%%HiResBoundingBox: 0 0 20 10", b"%%DocumentData: Clean7Bit", b"%%LanguageLevel: 1",
               b"%%Pages: 1", b"%%EndComments")
CORELDRAW = (b"%!PS-Adobe-3.0 EPSF-3.0", b"%%BoundingBox: 0 0 283 142", b"%%Creator: CorelDRAW X5",
             b"%%Title: logo.eps", b"%%CreationDate: Tue Mar 01 10:00:00 2011", b"%%For: Studio",
             b"%%+ Design Team", b"%%DocumentProcessColors: Cyan Magenta Yellow Black", b"%%EndComments")
INKSCAPE = (b"%!PS-Adobe-3.0 EPSF-3.0", b"%%Creator: inkscape 0.46", b"%%Pages: 1", b"%%Orientation: Portrait",
            b"%%BoundingBox: (atend)", b"%%HiResBoundingBox: (atend)", b"%%EndComments")
INKSCAPE_TAIL = (b"showpage", b"%%Trailer", b"%%BoundingBox: 10 10 90 50", b"%%HiResBoundingBox: 10.5 10 90 50.25",
                 b"%%EOF")


class Dsc(Workspace):
    def test_real_tools_headers_in_text_json_and_table(self):
        files = {
            "im.eps": (document([b"%body"], head=IMAGEMAGICK),
                       {"Creator": "(ImageMagick)", "Title": "(photo.eps)",
                        "CreationDate": "(2026-12-31T10:00:00+00:00)", "BoundingBox": "0 0 20 10",
                        "HiResBoundingBox": "0 0 20 10", "LanguageLevel": "1"}),
            "corel.eps": (document([b"%body"], head=CORELDRAW),
                          {"BoundingBox": "0 0 283 142", "Creator": "CorelDRAW X5", "Title": "logo.eps",
                           "CreationDate": "Tue Mar 01 10:00:00 2011", "For": "Studio Design Team"}),
            "ink.eps": (document([b"%body"], head=INKSCAPE, tail=INKSCAPE_TAIL),
                        {"Creator": "inkscape 0.46", "BoundingBox": "10 10 90 50",
                         "HiResBoundingBox": "10.5 10 90 50.25"}),
        }
        paths = [self.write(name, data) for name, (data, _) in files.items()]
        # Ghostscript's eps2write, with exiftool's packet, plain and behind epstool's TIFF preview.
        ghostscript = {"BoundingBox": "39 40 261 151", "HiResBoundingBox": "39.00 40.00 261.00 151.00",
                       "Creator": "GPL Ghostscript 10000 (eps2write)", "LanguageLevel": "2",
                       "CreationDate": "D:20261231073207Z00'00'"}
        paths += [sample("no-xmp.eps"), sample("plain.eps")]
        expected = [comments for _, comments in files.values()] + [ghostscript, ghostscript]
        code, out, err = run("--json", "--dsc", *paths)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual([r["dsc"] for r in json_lines(out) if "dsc" in r], expected)
        self.assertEqual([list(r["dsc"]) for r in json_lines(out) if "dsc" in r], [list(e) for e in expected],
                         "in the header's order")
        code, out, err = run("--dsc", "--properties", paths[1])
        self.assertEqual(lines(out), [
            named(paths[1]) + ": no XMP packets (EPS)", named(paths[1]) + ": DSC: 5 comments",
            '  dsc:BoundingBox = "0 0 283 142"', '  dsc:Creator = "CorelDRAW X5"', '  dsc:Title = "logo.eps"',
            '  dsc:CreationDate = "Tue Mar 01 10:00:00 2011"', '  dsc:For = "Studio Design Team"', ""])
        # "Who made this?": XMP where there is some, the DSC creator beside it; dsc: implies --dsc.
        code, out, err = run("-T", "--tag", "dsc:Creator", "--tag", "dc:creator", "--tag", "dc:title", *paths)
        self.assertEqual((code, err), (0, ""))
        shown = [named(path) for path in paths]
        self.assertEqual(lines(out), [
            shown[0] + "\t(ImageMagick)\t-\t-", shown[1] + "\tCorelDRAW X5\t-\t-", shown[2] + "\tinkscape 0.46\t-\t-",
            shown[3] + "\tGPL Ghostscript 10000 (eps2write)\t-\t-",
            shown[4] + "\tGPL Ghostscript 10000 (eps2write)\tSample Maker\tA plain EPS sample", ""])
        code, out, err = run("-T", "--json", "--tag", "dsc:*Box", *paths[2:3])
        self.assertEqual(json_lines(out)[0]["columns"], {"dsc:*Box": ["10 10 90 50", "10.5 10 90 50.25"]})

    def test_dos_eps_reads_the_postscript_section_never_the_preview(self):
        lure = b"%!PS-Adobe-3.0 EPSF-3.0\n%%Creator: the preview\n%%Title: lure\n%%EndComments\n" * 50
        postscript = document([b"%body"], head=(b"%!PS-Adobe-3.0 EPSF-3.0", b"%%Creator: the section",
                                                b"%%EndComments"))
        bare = document([b"%body"], head=(b"%!PS-Adobe-3.0 EPSF-3.0", b"%%EndComments"))
        cases = {
            "after.eps": (dos_eps(postscript, preview=lure), {"Creator": "the section"}),
            "first.eps": (dos_eps(postscript, preview=lure, preview_first=True), {"Creator": "the section"}),
            "bare.eps": (dos_eps(bare, preview=lure, preview_first=True), {}),
            "trailing.eps": (dos_eps(bare, trailing=lure), {}),
        }
        paths = [self.write(name, data) for name, (data, _) in cases.items()]
        code, out, err = run("--json", "--dsc", *paths)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual([(r["type"], r["dsc"]) for r in json_lines(out) if "dsc" in r],
                         [(1504, comments) for _, comments in cases.values()])
        code, out, err = run("--dsc", "--properties", sample("preview-first.eps"))
        self.assertIn('  dsc:Creator = "GPL Ghostscript 10000 (eps2write)"', lines(out))
        code, out, err = run("--dsc", "--properties", paths[2])
        self.assertEqual(lines(out), [named(paths[2]) + ": no XMP packets (DOS EPS)", named(paths[2]) + ": DSC: no header comments",
                                      ""])

    def test_values_shown_escaped_and_given_to_programs_exact(self):
        path = self.write("x.eps", document([b"%body"], head=(b"%!PS-Adobe-3.0 EPSF-3.0",
                                                               b"%%Title: (a\x1b]2;x\x07b) \xff\tz", b"%%EndComments")))
        code, out, err = run("--dsc", "--properties", path)
        self.assertEqual(lines(out)[-2], '  dsc:Title = "(a\\x1b]2;x\\x07b) \\xff\\tz"')
        code, out, err = run("--json", "--dsc", path)
        self.assertEqual(json_lines(out)[0]["dsc"]["Title"], "(a\x1b]2;x\x07b) \udcff\tz")
        code, out, err = run("-T", "--tag", "dsc:Title", path)
        self.assertEqual(lines(out), [named(path) + "\t(a\\x1b]2;x\\x07b) \\xff\\tz", ""])


if __name__ == "__main__":
    args = sys.argv[1:]
    WINDOWS = "--windows" in args
    cli_test.SAMPLES = args[args.index("--samples") + 1]
    cli_test.COMMAND = args[args.index("--") + 1:]
    suite = unittest.TestSuite()
    for case in (Table, TagOrder, Dsc):
        suite.addTests(unittest.TestLoader().loadTestsFromTestCase(case))
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
