// The document structuring comments at the head of a file's PostScript section: who made the
// file (%%Creator, %%For), what it is (%%Title, %%CreationDate) and its extent (%%BoundingBox,
// %%HiResBoundingBox, %%LanguageLevel). Files without XMP often say this much and nothing more.
//
// What is read, following the DSC 3.0 rules:
// - The header: the lines from the section's start up to %%EndComments, or up to the first
//   line that does not begin with "%" and a printable character other than space (a blank
//   line, a "% " remark or PostScript code ends it); a %%Begin... line (a prolog, a resource, an
//   embedded document) ends it as well, as no header comment can follow one. When a comment is
//   given more than once in the header, the first one counts.
// - A comment whose value is "(atend)" takes its value from the trailer: the lines after the
//   last %%Trailer line in the section's last kDscTailBytes, up to %%EOF, where the last such
//   comment counts. With no trailer there, or no such comment in it, the comment is left out.
// - Only the head (kDscHeadBytes) and the tail (kDscTailBytes) of the section are read, in one
//   read each; never any byte outside the section, so a DOS EPS preview (TIFF, WMF) is never
//   read.
//
// Values: the text after "%%Key:", with leading and trailing blanks (spaces, tabs) trimmed and
// the line end (CR, LF or CR LF) removed; each %%+ line that follows adds its text after one
// space. Text in parentheses is kept as written, parentheses and PostScript string escapes
// included: "%%Title: (Map \(draft\))" gives "(Map \(draft\))". Values are the file's bytes,
// not checked as UTF-8 and not escaped: whoever shows them to a person escapes them.
//
// Bad input gives what could be read and nothing made up: a section of binary bytes, one without
// comments, or one cut short gives the comments found in what is there (often none). A line of
// more than kDscLineBytes is not read as a comment; one that would have given a wanted comment is
// named in warnings.
#pragma once

#include "file_source.hpp"
#include "file_type.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace epsxmp::refhost {

inline constexpr std::size_t kDscHeadBytes = std::size_t{64} * 1024;
inline constexpr std::size_t kDscTailBytes = std::size_t{64} * 1024;
// DSC 3.0 allows 255 bytes a line; files that go past it are common, ones past this are not.
inline constexpr std::size_t kDscLineBytes = 4096;

// The comments read, keys without "%%".
inline constexpr std::array<std::string_view, 7> kDscKeys = {
    "Title", "Creator", "CreationDate", "For", "BoundingBox", "HiResBoundingBox", "LanguageLevel"};

struct DscComment {
  std::string key;  // one of kDscKeys, e.g. "Creator"
  std::string value;
};

struct DscComments {
  std::vector<DscComment> comments;   // in the order of the header; each key at most once
  std::vector<std::string> warnings;  // e.g. a %%Title line too long to read
  std::string error;                  // a read failed: why; nothing else is filled then
};

// Reads up to out.size() bytes of the file at offset; fewer only at the end of the file. Empty
// on a read error.
using DscReadAt =
    std::function<std::optional<std::size_t>(std::uint64_t offset, std::span<std::uint8_t> out)>;

// The comments of the section at offset .. offset + length - 1 of what read reads. length is
// what the file holds of the section (for a section cut short, up to the file's end); a read
// that comes back short is taken as the end of the section.
DscComments ReadDscComments(const DscReadAt& read, std::uint64_t offset, std::uint64_t length);

// The comments of a file identified by IdentifyFile (type.typeId not 0): for plain EPS the
// whole file, for DOS EPS the PostScript section that its header names, up to the file's end
// when the section is cut short. A read error is also recorded in the source (failure()).
// The reads count in the source's byte counter and move its readExtent(): ask ScanWasCut
// before reading these.
DscComments ReadDscComments(FileSource& source, const FileType& type);

}  // namespace epsxmp::refhost
