#!/usr/bin/env bash
# Makes the sample EPS files of this folder with real tools: Ghostscript's eps2write draws the
# page, exiftool writes the XMP packets, epstool adds the TIFF previews (DOS EPS header).
#
#   plain.eps          plain EPS (type 1580), one packet written by exiftool
#   preview-tiff.eps   plain.eps behind a DOS EPS header with a TIFF preview (type 1504);
#                      the PostScript section starts right after the 30-byte header
#   preview-first.eps  DOS EPS header, then the TIFF preview, then the PostScript section:
#                      exiftool wrote the packet into a file that epstool had made
#   two-packets.eps    a page that embeds plain.eps as a document (%%BeginDocument), with a
#                      packet of its own from exiftool before the embedded one: two packets
#   no-xmp.eps         eps2write's output as it stands: no packet
#
# Needs gs, exiftool and epstool (Debian: ghostscript, libimage-exiftool-perl, epstool).
# Set EPSXMP to an epsxmp command to check the results (default: build/linux/bin/epsxmp).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for tool in gs exiftool epstool; do
  command -v "$tool" >/dev/null || { echo "make-samples: $tool is needed" >&2; exit 1; }
done
cd "$work"

cat > page.ps <<'PS'
%!PS
/Helvetica findfont 20 scalefont setfont
60 110 moveto (epsxmp sample) show
newpath 40 80 moveto 260 80 lineto 260 150 lineto 40 150 lineto closepath 2 setlinewidth stroke
0.8 setgray 60 40 200 20 rectfill
showpage
PS
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=eps2write -sOutputFile=drawn.eps page.ps

cp drawn.eps no-xmp.eps

cp drawn.eps plain.eps
exiftool -q -overwrite_original \
  -XMP-dc:Title="A plain EPS sample" -XMP-dc:Creator="Sample Maker" \
  -XMP-dc:Subject="eps" -XMP-dc:Subject="xmp" -XMP-dc:Description="Drawn by Ghostscript" plain.eps

epstool --add-tiff4-preview plain.eps preview-tiff.eps >/dev/null 2>&1

epstool --add-tiff4-preview drawn.eps preview-first.eps >/dev/null 2>&1
exiftool -q -q -overwrite_original -XMP-dc:Title="Preview before PostScript" \
  -XMP-dc:Rights="Public domain" preview-first.eps

# A page that places plain.eps the way layout programs embed an EPS.
{
  printf '%%!PS-Adobe-3.0 EPSF-3.0\n%%%%BoundingBox: 0 0 320 200\n%%%%Creator: make-samples.sh\n'
  printf '%%%%EndComments\n%%%%BeginProlog\n%%%%EndProlog\n%%%%BeginSetup\n%%%%EndSetup\n'
  printf '/placedSave save def\n/showpage {} def\n10 10 translate\n%%%%BeginDocument: plain.eps\n'
  cat plain.eps
  printf '%%%%EndDocument\nplacedSave restore\nshowpage\n%%%%Trailer\n%%%%EOF\n'
} > two-packets.eps
exiftool -q -overwrite_original -XMP-dc:Title="A page that places plain.eps" two-packets.eps

cp no-xmp.eps plain.eps preview-tiff.eps preview-first.eps two-packets.eps "$here/"
echo "make-samples: wrote no-xmp.eps plain.eps preview-tiff.eps preview-first.eps two-packets.eps"

epsxmp=${EPSXMP:-$here/../build/linux/bin/epsxmp}
if [ -x "$epsxmp" ]; then
  cd "$here"
  for expected in "no-xmp.eps 1580 0" "plain.eps 1580 1" "preview-tiff.eps 1504 1" \
                  "preview-first.eps 1504 1" "two-packets.eps 1580 2"; do
    set -- $expected
    found=$("$epsxmp" --json "$1" | python3 -c '
import json, sys
lines = [json.loads(l) for l in sys.stdin]
types = {l["type"] for l in lines}
print(len([l for l in lines if "index" in l]), *types)')
    [ "$found" = "$3 $2" ] || { echo "make-samples: $1: found '$found', expected '$3 $2'" >&2; exit 1; }
  done
  echo "make-samples: checked with $epsxmp"
fi
