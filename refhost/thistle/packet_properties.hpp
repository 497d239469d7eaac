// The properties thistle found in one packet, and the parser that finds them: Debian's
// libexempi through its C interface on Linux (parse_exempi.cpp), the same XMP core built into
// thistle.dll through its C++ classes on Windows (parse_xmp_core_win32.cpp). Both parse with
// the same options and walk the same leaves, so a packet gives the same properties on both.
#ifndef EPSXMP_REFHOST_THISTLE_PACKET_PROPERTIES_HPP
#define EPSXMP_REFHOST_THISTLE_PACKET_PROPERTIES_HPP

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "thistle.h"

namespace thistle {

// The packet's properties as owned strings; ThistleProperty views them.
struct Properties {
  std::int32_t status = THISTLE_NO_PARSER;
  std::string message = "the packet was not parsed";
  std::vector<std::string> strings;  // schema, path, value of each property in turn
  std::vector<ThistleProperty> views;

  void Add(const char* schema, const char* path, const char* value) {
    strings.emplace_back(schema);
    strings.emplace_back(path);
    strings.emplace_back(value);
  }
  // Called once all strings are in: the vector no longer moves them.
  void MakeViews() {
    views.clear();
    for (std::size_t i = 0; i + 2 < strings.size(); i += 3) {
      views.push_back({strings[i].c_str(), strings[i + 1].c_str(), strings[i + 2].c_str()});
    }
  }
};

// Parses the packet and fills in its properties: status THISTLE_PARSED and every leaf of the
// property tree that has a path, qualifiers included, in the toolkit's order; THISTLE_NOT_XMP
// and the reason when the parser refuses the packet; THISTLE_NO_PARSER when it cannot start.
// declared holds the namespace URIs the packet declares, as written: the toolkit registers
// each one it does not know for the life of the process, where it would take memory and
// choose the prefix of that URI in every later packet; after a packet that declared one, the
// toolkit is restarted, so that each packet is parsed against the toolkit's own namespaces.
// Safe to call from any thread: parses are serialised.
void ParsePacket(const std::vector<std::uint8_t>& bytes, const std::vector<std::string>& declared,
                 Properties& out);

// The toolkit's prefix of a namespace URI ("dc" for Dublin Core), empty when it has none.
using PrefixOfNamespace = std::function<std::string(const std::string& uri)>;

// Puts back the packet's own text of the other item of each language alternative that has
// two items, one of them x-default: the toolkit copies the x-default text over it while it
// parses. The packet is read again only when the walk found such an alternative; the item
// keeps the toolkit's value where the packet cannot be read again (a document type
// declaration, bytes that are not well-formed as they stand) or the alternative cannot be told
// apart from the packet's others.
void RestoreAltTextItems(const std::vector<std::uint8_t>& bytes, const PrefixOfNamespace& prefixOf,
                         Properties& out);

// The reason for a refused packet, from the toolkit's error id (kXMPErr_BadXML, 201, ...).
std::string ParseErrorMessage(int errorId);

}  // namespace thistle

#endif
