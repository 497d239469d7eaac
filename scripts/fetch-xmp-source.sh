#!/usr/bin/env bash
# Fetches the Debian source packages of Exempi (the version of the installed libexempi-dev, so
# that Linux and Windows parse with the same code) and expat from the Debian archive this
# machine already installs from, unpacked with Debian's patches applied, into
#   ${EPSXMP_SOURCE_CACHE:-${XDG_CACHE_HOME:-~/.cache}/epsxmp/debian-source}/{exempi,expat}
# The Windows build compiles its XMP parser from there (cmake/xmp-core-mingw.cmake). Nothing
# is fetched when both are already there. A source entry for the archive is added for the
# fetch only and removed afterwards.
set -euo pipefail
cache=${EPSXMP_SOURCE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/epsxmp/debian-source}
fetched() { [ -f "$cache/exempi/XMPCore/source/XMPMeta.cpp" ] && [ -f "$cache/expat/expat/lib/xmlparse.c" ]; }
fetched && exit 0
# One fetch at a time: builds that start together share the cache and the source entry.
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
fetched && exit 0
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
exempi_version=$(dpkg-query -W -f='${source:Version}' libexempi-dev)

# The deb-src twin of every enabled Debian entry (same URIs, suites, components and key).
entries=$(mktemp)
trap 'rm -f "$entries"' EXIT
for file in /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] || continue
  awk 'function flush() {
         if (stanza != "" && deb && debian && enabled) printf "%s\n", stanza
         stanza = ""; deb = 0; debian = 0; enabled = 1
       }
       BEGIN { flush() }
       /^[ \t]*$/ { flush(); next }
       /^#/ { next }
       tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1
                                 stanza = stanza "Types: deb-src\n"; next }
       tolower($1) == "uris:" && /debian/ { debian = 1 }
       tolower($1) == "enabled:" && tolower($2) == "no" { enabled = 0 }
       { stanza = stanza $0 "\n" }
       END { flush() }' "$file" >>"$entries"
done
lines=$(for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$file" ] && sed -n -E 's/^[[:space:]]*deb[[:space:]]+(.*debian.*)$/deb-src \1/p' "$file"
done || true)
if [ ! -s "$entries" ] && [ -z "$lines" ]; then
  echo "fetch-xmp-source: no Debian archive entry in /etc/apt to fetch source packages from" >&2
  exit 1
fi
stanzas=/etc/apt/sources.list.d/epsxmp-deb-src.sources
list=/etc/apt/sources.list.d/epsxmp-deb-src.list
cleanup() {
  rm -f "$entries"
  "${sudo[@]}" rm -f "$stanzas" "$list"
}
trap cleanup EXIT
if [ -s "$entries" ]; then
  "${sudo[@]}" install -m 644 "$entries" "$stanzas"
fi
if [ -n "$lines" ]; then
  printf '%s\n' "$lines" | "${sudo[@]}" tee "$list" >/dev/null
fi
echo "fetch-xmp-source: fetching exempi $exempi_version and expat from the Debian archive into $cache" >&2
"${sudo[@]}" apt-get update -qq -o DPkg::Lock::Timeout=300
work=$(mktemp -d "$cache/fetch.XXXXXX")
(cd "$work" && apt-get source -qq "exempi=$exempi_version" expat >/dev/null 2>"$work/apt.log") || {
  cat "$work/apt.log" >&2
  rm -rf "$work"
  exit 1
}
# Swap the unpacked trees in whole, so that an interrupted fetch leaves nothing half done.
for package in exempi expat; do
  tree=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$package-*" | head -n 1)
  rm -rf "${cache:?}/$package"
  mv "$tree" "$cache/$package"
done
rm -rf "$work"
