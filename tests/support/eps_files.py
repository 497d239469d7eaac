"""EPS files for every Python test, corpus writer and benchmark: the XMP wrapper lines in both
quotings, packets, PostScript files of lines, and the DOS EPS binary header around a PostScript
section. The C++ tests build theirs from eps_text.hpp beside this file.

Scripts outside python/tests put this folder on sys.path; the package's tests find it through
python/pytest.ini.
"""

from __future__ import annotations

import struct
from collections.abc import Iterable

PROLOG = b"%!PS-Adobe-3.0 EPSF-3.0"
BEGIN = b"<?xpacket begin='\xef\xbb\xbf' id='W5M0MpCehiHzreSzNTczkc9d'?>"
END = b"<?xpacket end='w'?>"
BEGIN_QUOTES = BEGIN.replace(b"'", b'"')
END_QUOTES = END.replace(b"'", b'"')
BODY = b"<x:xmpmeta xmlns:x='adobe:ns:meta/'/>"

DOS_MAGIC = b"\xc5\xd0\xd3\xc6"
DOS_HEADER_BYTES = 30

# The lines a file starts and ends with unless the caller gives its own.
HEAD = (PROLOG, b"%%BoundingBox: 0 0 100 100", b"%%EndComments")
TAIL = (b"showpage", b"%%EOF")


def packet(body: bytes = BODY, eol: bytes = b"\n", quote: bytes = b"'") -> bytes:
    """A packet from the < of its begin line to the > of its end line, both wrapper lines in
    quote (' or ")."""
    return BEGIN.replace(b"'", quote) + eol + body + eol + END.replace(b"'", quote)


def document(parts: Iterable[bytes], eol: bytes = b"\n", head: Iterable[bytes] = HEAD,
             tail: Iterable[bytes] = TAIL) -> bytes:
    """A PostScript file: the head's lines, the parts (packets or any other lines), then the
    tail's lines, each ended by eol."""
    return eol.join([*head, *parts, *tail]) + eol


def dos_eps(postscript: bytes, preview: bytes = b"", preview_first: bool = False, trailing: bytes = b"",
            cut: int = 0) -> bytes:
    """A type 1504 file: the 30-byte DOS EPS header, the PostScript section and a TIFF preview
    (the preview first when preview_first), then trailing bytes outside both; cut bytes are
    taken off the end of the file, so that what the header promises runs past it."""
    if preview_first:
        ps_at, tiff_at = DOS_HEADER_BYTES + len(preview), DOS_HEADER_BYTES
    else:
        ps_at, tiff_at = DOS_HEADER_BYTES, DOS_HEADER_BYTES + len(postscript)
    header = DOS_MAGIC + struct.pack("<IIIIIIH", ps_at, len(postscript), 0, 0, tiff_at, len(preview), 0xFFFF)
    whole = header + (preview + postscript if preview_first else postscript + preview) + trailing
    return whole[: len(whole) - cut] if cut else whole
