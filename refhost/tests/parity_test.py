#!/usr/bin/env python3
"""The Windows build reports every packet's properties exactly as the Linux build does.

Usage: parity_test.py --linux EPSXMP --samples DIR --corpus DIR -- COMMAND...
EPSXMP is the Linux build's epsxmp (it finds its own module); COMMAND runs the Windows build's
epsxmp.exe (wine-run.sh epsxmp.exe). Both run on the samples, the fuzz corpus and packets made
here to reach the parser's corners (text in many scripts, languages, structures, qualifiers,
namespaces, entities, refused packets); their output, standard error and exit status must be
the same, apart from the CR that Windows writes before each line feed.
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from eps_files import PROLOG, document, packet  # noqa: E402

LINUX = ""
SAMPLES = ""
CORPUS = ""
COMMAND: list[str] = []

RDF = ("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
       "%s</rdf:RDF></x:xmpmeta>")
DC = "xmlns:dc='http://purl.org/dc/elements/1.1/'"

# name -> packet bodies (str is UTF-8 text; bytes pass as they stand)
PACKETS: dict[str, list[str | bytes]] = {
    "languages": [RDF % (
        "<rdf:Description rdf:about='' %s><dc:title><rdf:Alt>"
        "<rdf:li xml:lang='x-default'>Titre été</rdf:li><rdf:li xml:lang='fr-FR'>Titre été</rdf:li>"
        "<rdf:li xml:lang='de-DE'>Größe ändern</rdf:li><rdf:li xml:lang='ja-JP'>日本語のタイトル</rdf:li>"
        "<rdf:li xml:lang='ar'>عنوان</rdf:li></rdf:Alt></dc:title>"
        "<dc:rights><rdf:Alt><rdf:li xml:lang='en-US'>© Zoë</rdf:li>"
        "<rdf:li xml:lang='fr-FR'>© Zoé</rdf:li></rdf:Alt></dc:rights>"
        "<dc:description><rdf:Alt><rdf:li xml:lang='EN-gb'>Mixed case</rdf:li></rdf:Alt></dc:description>"
        "</rdf:Description>" % DC)],
    # Two-item alternatives with an x-default item, whose other text the toolkit overwrites.
    "alternatives": [RDF % (
        "<rdf:Description rdf:about='' xmlns:d='http://purl.org/dc/elements/1.1/' xmlns:ex='http://example.com/ns/'>"
        "<d:title><rdf:Alt><rdf:li xml:lang='de'>Titel</rdf:li><rdf:li xml:lang='X-DEFAULT'>Title</rdf:li>"
        "</rdf:Alt></d:title><ex:info rdf:parseType='Resource'><ex:caption><rdf:Alt>"
        "<rdf:li xml:lang='x-default'>Caption</rdf:li><rdf:li xml:lang='fr'>Légende</rdf:li>"
        "</rdf:Alt></ex:caption></ex:info></rdf:Description>")],
    "arrays": [RDF % (
        "<rdf:Description rdf:about='' %s><dc:creator><rdf:Seq><rdf:li>Zoë</rdf:li><rdf:li>李雷</rdf:li>"
        "<rdf:li>Ελένη 😀</rdf:li><rdf:li/></rdf:Seq></dc:creator><dc:subject><rdf:Bag><rdf:li>b</rdf:li>"
        "<rdf:li>a</rdf:li></rdf:Bag></dc:subject></rdf:Description>" % DC)],
    "structures": [RDF % (
        "<rdf:Description rdf:about='' xmlns:xmpMM='http://ns.adobe.com/xap/1.0/mm/'"
        " xmlns:stEvt='http://ns.adobe.com/xap/1.0/sType/ResourceEvent#'"
        " xmlns:exif='http://ns.adobe.com/exif/1.0/' xmlns:ex='http://example.com/ns/' %s>"
        "<xmpMM:History><rdf:Seq><rdf:li rdf:parseType='Resource'><stEvt:action>created</stEvt:action>"
        "<stEvt:when>2024-02-29T12:00:00+01:00</stEvt:when></rdf:li><rdf:li><rdf:Description"
        " stEvt:action='saved' stEvt:softwareAgent='Outil № 5'/></rdf:li></rdf:Seq></xmpMM:History>"
        "<exif:Flash exif:Fired='True' exif:Mode='2'/>"
        "<ex:outer rdf:parseType='Resource'><ex:inner rdf:parseType='Resource'><ex:leaf>deep ✓</ex:leaf>"
        "</ex:inner><ex:empty rdf:parseType='Resource'/></ex:outer>"
        "<dc:source rdf:parseType='Resource'><rdf:value>the value</rdf:value><ex:note>a qualifier</ex:note>"
        "</dc:source></rdf:Description>" % DC)],
    "namespaces": [RDF % (
        "<rdf:Description rdf:about='' xmlns:dc='http://example.com/not-dc/' xmlns:zz='http://example.com/zz/'"
        " xmlns:xmp='http://ns.adobe.com/xap/1.0/' zz:b='2' zz:a='1' xmp:CreatorTool='Tool ü'"
        " xmp:Rating='5'><dc:title>not Dublin Core</dc:title></rdf:Description>"
        "<rdf:Description rdf:about='' %s><dc:format>application/postscript</dc:format></rdf:Description>"
        % DC)],
    "text": [RDF % (
        "<rdf:Description rdf:about='' xmlns:ex='http://example.com/ns/'>"
        "<ex:entities>&amp; &lt;tag&gt; &#xE9; &#x1F600; &quot;q&quot;</ex:entities>"
        "<ex:cdata><![CDATA[<not markup> & more]]></ex:cdata>"
        "<ex:space>  leading and trailing\t</ex:space><ex:lines>one\ntwo\r\nthree</ex:lines>"
        "<ex:empty></ex:empty><ex:combining>e\u0301 n\u0303</ex:combining>"
        "<ex:uri rdf:resource='http://example.com/ü'/></rdf:Description>"),
             # Bytes that are not UTF-8: the toolkit reads them as Windows-1252.
             (RDF % "<rdf:Description rdf:about='' xmlns:ex='http://example.com/ns/'><ex:latin>caf@ na@ve"
              "</ex:latin></rdf:Description>").encode().replace(b"@", b"\xe9", 1).replace(b"@", b"\xef")],
    "refused": [
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><unclosed></x:xmpmeta>",
        RDF % "<rdf:Description rdf:about=''><rdf:li>outside an array</rdf:li></rdf:Description>",
        "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/>",
        "<!DOCTYPE x [<!ENTITY e 'expanded'>]><x:xmpmeta xmlns:x='adobe:ns:meta/'>&e;</x:xmpmeta>",
        RDF % "<rdf:Description rdf:about='' xmlns:ex='http://example.com/ns/'><ex:a>1</ex:a><ex:a>2</ex:a>"
        "</rdf:Description>",
        RDF % "<rdf:Description rdf:about='a' xmlns:ex='http://example.com/ns/' ex:a='1'/>"
        "<rdf:Description rdf:about='b' xmlns:ex='http://example.com/ns/' ex:b='1'/>",
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>",
        "",
    ],
}


def eps(bodies):
    """An EPS file holding each body in a packet of its own."""
    packets = [packet(body if isinstance(body, bytes) else body.encode("utf-8")) for body in bodies]
    return document(packets, head=(PROLOG, b"%%BoundingBox: 0 0 10 10", b"%%EndComments"))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def run(command, args):
    done = subprocess.run(command + args, capture_output=True, timeout=300)
    return done.returncode, done.stdout.replace(b"\r\n", b"\n"), done.stderr.replace(b"\r\n", b"\n")


def records(stdout):
    return [json.loads(line) for line in stdout.decode("utf-8").splitlines()]


class Parity(unittest.TestCase):
    tmp: tempfile.TemporaryDirectory[str]
    made: list[str]  # the files of PACKETS
    samples: list[str]
    corpus: list[str]  # the fuzz corpus's files, without the fuzz host's bytes

    @classmethod
    def setUpClass(cls):
        if not os.access(LINUX, os.X_OK):
            raise AssertionError(
                "the Linux build's epsxmp is not at %s: build the linux preset first (scripts/test.sh does), "
                "or set the CMake variable EPSXMP_LINUX_COMMAND of the windows build" % LINUX)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.made = []
        for name, bodies in PACKETS.items():
            path = os.path.join(cls.tmp.name, name + ".eps")
            with open(path, "wb") as f:
                f.write(eps(bodies))
            cls.made.append(path)
        cls.samples = sorted(os.path.join(SAMPLES, n) for n in os.listdir(SAMPLES) if n.endswith(".eps"))
        # Each fuzz input is a few bytes that shape the fuzz host (7, then 2 per scripted fault),
        # then the file.
        cls.corpus = []
        for name in sorted(os.listdir(CORPUS)):
            data = read(os.path.join(CORPUS, name))
            skip = 7 + 2 * (data[6] % 8) if len(data) > 6 else len(data)
            path = os.path.join(cls.tmp.name, "corpus-" + name + ".eps")
            with open(path, "wb") as f:
                f.write(data[skip:])
            cls.corpus.append(path)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def same(self, args):
        linux = run([LINUX], args)
        windows = run(COMMAND, args)

        def unix_paths(text):
            # The Windows build prints its paths with its own separators, in JSON escaped.
            for path in (a for a in args if not a.startswith("-")):
                native = path.replace("/", "\\")
                text = text.replace(json.dumps(native)[1:-1], json.dumps(path)[1:-1]).replace(native, path)
            return text

        self.assertEqual(unix_paths(windows[2].decode("utf-8", "replace")), linux[2].decode("utf-8", "replace"))
        self.assertEqual(unix_paths(windows[1].decode("utf-8", "replace")), linux[1].decode("utf-8", "replace"))
        self.assertEqual(windows[0], linux[0])
        return linux

    def test_samples_and_made_packets(self):
        code, out, _ = self.same(["--properties", "--json"] + self.samples + self.made)
        self.assertEqual(code, 0)
        got = records(out)
        # The comparison is worth something only if the parser ran: spot values that each
        # platform must give.
        by_file: dict[str, list[dict]] = {}
        for r in got:
            by_file.setdefault(os.path.basename(r["file"]), []).append(r)
        values = {p["path"]: p["value"] for r in by_file["languages.eps"] + by_file["arrays.eps"]
                  for p in r["properties"]}
        self.assertEqual(values["dc:title[4]"], "日本語のタイトル")
        self.assertEqual(values["dc:title[4]/?xml:lang"], "ja-JP")
        self.assertEqual(values["dc:creator[3]"], "Ελένη 😀")
        self.assertEqual([p["path"] for p in by_file["plain.eps"][0]["properties"]][:2],
                         ["dc:creator[1]", "dc:description[1]"])
        latin = [p["value"] for p in by_file["text.eps"][1]["properties"]]
        self.assertEqual(latin, ["café naïve"])
        refused = by_file["refused.eps"]
        self.assertEqual(len(refused), len(PACKETS["refused"]))
        self.assertFalse(any(r.get("properties") for r in refused), refused)

    def test_text_view(self):
        code, _, _ = self.same(["--properties"] + self.samples + self.made)
        self.assertEqual(code, 0)

    def test_fuzz_corpus(self):
        # Files of every shape, some refused: the same records, messages and exit status, also
        # with several instances parsing at once.
        _, out, _ = self.same(["-j", "4", "--properties", "--json"] + self.corpus)
        self.assertTrue(any(r.get("properties") for r in records(out)), "the corpus reaches the parser")


if __name__ == "__main__":
    args = sys.argv[1:]
    split = args.index("--")
    options, COMMAND = args[:split], args[split + 1:]
    LINUX = options[options.index("--linux") + 1]
    SAMPLES = options[options.index("--samples") + 1]
    CORPUS = options[options.index("--corpus") + 1]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
