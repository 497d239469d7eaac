// The other item of a two-item language alternative, read again from the packet: while it
// parses, the toolkit moves the x-default item of a language alternative first and, when the
// alternative has exactly two items, copies the x-default text over the other item's (so that
// old readers of x-default only see one text). The packet's own text is read here with expat,
// the XML parser the toolkit itself uses, and put back.
#include <expat.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packet_properties.hpp"

namespace thistle {
namespace {

constexpr char kNameSeparator = '\n';  // between namespace URI and local name; never in a name
constexpr std::string_view kRdf = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kXmlLang = "http://www.w3.org/XML/1998/namespace\nlang";
constexpr std::string_view kRdfParseType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#\nparseType";

bool IsDefaultLanguage(std::string_view lang) {
  constexpr std::string_view kDefault = "x-default";
  if (lang.size() != kDefault.size()) {
    return false;
  }
  for (std::size_t i = 0; i < lang.size(); ++i) {
    const char c = lang[i] >= 'A' && lang[i] <= 'Z' ? static_cast<char>(lang[i] - 'A' + 'a') : lang[i];
    if (c != kDefault[i]) {
      return false;
    }
  }
  return true;
}

// What an element is in the RDF of the packet, as the toolkit reads it.
enum class Role {
  kOutside,   // not (yet) inside rdf:RDF
  kRdf,       // rdf:RDF: its children are the top-level nodes
  kTopNode,   // rdf:Description at the top: its children are properties
  kProperty,  // a property element, a field or an array item
  kFields,    // a property element with rdf:parseType="Resource": its children are fields
  kNode,      // a node inside a property (rdf:Description, a typed node): its children are fields
  kArray,     // rdf:Alt, rdf:Bag or rdf:Seq inside a property: its children are items
  kOther,     // anything else: nothing inside it is read
};

struct Item {
  std::string lang;
  std::string text;
  bool literal = true;  // text only: no child element, no attribute but xml:lang
};

struct Frame {
  Role role = Role::kOutside;
  std::string schema;  // the namespace URI of the top-level property
  std::string path;    // the toolkit's path of the property
  bool named = true;   // every step of the path has the toolkit's prefix
  bool alt = false;
  bool item = false;  // an item of an rdf:Alt
  std::vector<Item> items;
};

struct TwoItemAlt {
  std::string schema;
  std::string path;
  std::array<Item, 2> items;
};

struct Reader {
  explicit Reader(const PrefixOfNamespace& prefixes) : prefixOf(prefixes) {}
  const PrefixOfNamespace& prefixOf;
  XML_Parser parser = nullptr;
  std::vector<Frame> stack;
  std::vector<TwoItemAlt> found;
  bool refused = false;
};

std::pair<std::string_view, std::string_view> SplitName(std::string_view name) {
  const std::size_t at = name.find(kNameSeparator);
  return at == std::string_view::npos ? std::pair{std::string_view{}, name}
                                      : std::pair{name.substr(0, at), name.substr(at + 1)};
}

void OnStart(void* context, const XML_Char* name, const XML_Char** attributes) {
  auto& reader = *static_cast<Reader*>(context);
  const auto [uri, local] = SplitName(name);
  const bool rdf = uri == kRdf;
  std::string_view lang;
  bool resource = false;
  bool onlyLang = true;
  for (const XML_Char** attribute = attributes; *attribute != nullptr; attribute += 2) {
    if (attribute[0] == kXmlLang) {
      lang = attribute[1];
    } else {
      onlyLang = false;
      resource = resource || (attribute[0] == kRdfParseType && std::string_view(attribute[1]) == "Resource");
    }
  }
  Frame frame;
  const Role parentRole = reader.stack.empty() ? Role::kOutside : reader.stack.back().role;
  if (!reader.stack.empty() && reader.stack.back().item) {
    // An element inside an item: the item is not plain text.
    reader.stack[reader.stack.size() - 2].items.back().literal = false;
  }
  switch (parentRole) {
    case Role::kOutside:
      frame.role = rdf && local == "RDF" ? Role::kRdf : Role::kOutside;
      break;
    case Role::kRdf:
      frame.role = Role::kTopNode;
      break;
    case Role::kTopNode:
    case Role::kFields:
    case Role::kNode: {
      const Frame& parent = reader.stack.back();
      const std::string prefix = uri.empty() ? std::string() : reader.prefixOf(std::string(uri));
      const bool top = parentRole == Role::kTopNode;
      frame.role = resource ? Role::kFields : Role::kProperty;
      frame.schema = top ? std::string(uri) : parent.schema;
      frame.path = (top ? std::string() : parent.path + "/") + prefix + ":" + std::string(local);
      frame.named = (top || parent.named) && !prefix.empty();
      break;
    }
    case Role::kProperty: {
      const Frame& parent = reader.stack.back();
      const bool array = rdf && (local == "Alt" || local == "Bag" || local == "Seq");
      frame.role = array ? Role::kArray : Role::kNode;
      frame.alt = array && local == "Alt";
      frame.schema = parent.schema;
      frame.path = parent.path;
      frame.named = parent.named;
      break;
    }
    case Role::kArray: {
      Frame& parent = reader.stack.back();
      if (!rdf || local != "li") {
        frame.role = Role::kOther;
        break;
      }
      parent.items.push_back({std::string(lang), std::string(), onlyLang});
      frame.role = resource ? Role::kFields : Role::kProperty;
      frame.schema = parent.schema;
      frame.path = parent.path + "[" + std::to_string(parent.items.size()) + "]";
      frame.named = parent.named;
      frame.item = parent.alt;
      break;
    }
    case Role::kOther:
      frame.role = Role::kOther;
      break;
  }
  reader.stack.push_back(std::move(frame));
}

void OnEnd(void* context, const XML_Char* /*name*/) {
  auto& reader = *static_cast<Reader*>(context);
  Frame frame = std::move(reader.stack.back());
  reader.stack.pop_back();
  if (frame.alt && frame.named && frame.items.size() == 2 && frame.items[0].literal &&
      frame.items[1].literal) {
    reader.found.push_back({std::move(frame.schema),
                            std::move(frame.path),
                            {std::move(frame.items[0]), std::move(frame.items[1])}});
  }
}

void OnText(void* context, const XML_Char* text, int length) {
  auto& reader = *static_cast<Reader*>(context);
  if (!reader.stack.empty() && reader.stack.back().item) {
    reader.stack[reader.stack.size() - 2].items.back().text.append(text, static_cast<std::size_t>(length));
  }
}

// A packet with a document type declaration is not read again: it may declare entities.
void OnDoctype(void* context, const XML_Char* /*name*/, const XML_Char* /*system*/,
               const XML_Char* /*public*/, int /*internal*/) {
  auto& reader = *static_cast<Reader*>(context);
  reader.refused = true;
  XML_StopParser(reader.parser, XML_FALSE);
}

// The packet's two-item language alternatives that have an x-default item; none when the
// packet is not read whole.
std::vector<TwoItemAlt> ReadTwoItemAlts(const std::vector<std::uint8_t>& bytes,
                                        const PrefixOfNamespace& prefixOf) {
  Reader reader(prefixOf);
  reader.parser = XML_ParserCreateNS(nullptr, kNameSeparator);
  if (reader.parser == nullptr) {
    return {};
  }
  XML_SetUserData(reader.parser, &reader);
  XML_SetElementHandler(reader.parser, &OnStart, &OnEnd);
  XML_SetCharacterDataHandler(reader.parser, &OnText);
  XML_SetStartDoctypeDeclHandler(reader.parser, &OnDoctype);
  const bool whole = XML_Parse(reader.parser, reinterpret_cast<const char*>(bytes.data()),
                               static_cast<int>(bytes.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(reader.parser);
  if (!whole || reader.refused) {
    return {};
  }
  std::erase_if(reader.found, [](const TwoItemAlt& alt) {
    return !IsDefaultLanguage(alt.items[0].lang) && !IsDefaultLanguage(alt.items[1].lang);
  });
  return std::move(reader.found);
}

}  // namespace

void RestoreAltTextItems(const std::vector<std::uint8_t>& bytes, const PrefixOfNamespace& prefixOf,
                         Properties& out) {
  // Where each (schema, path) has its value in out.strings.
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> valueAt;
  for (std::size_t i = 0; i + 2 < out.strings.size(); i += 3) {
    valueAt.emplace(std::pair<std::string_view, std::string_view>{out.strings[i], out.strings[i + 1]}, i + 2);
  }
  auto value = [&](std::string_view schema, const std::string& path) -> const std::string* {
    const auto found = valueAt.find({schema, path});
    return found == valueAt.end() ? nullptr : &out.strings[found->second];
  };
  // The alternatives the toolkit rewrote: two items, the first x-default.
  auto rewritten = [&](std::string_view schema, const std::string& path) {
    const std::string* firstLang = value(schema, path + "[1]/?xml:lang");
    return firstLang != nullptr && *firstLang == "x-default" &&
           value(schema, path + "[2]/?xml:lang") != nullptr && value(schema, path + "[3]") == nullptr;
  };
  bool any = false;
  for (std::size_t i = 0; i + 2 < out.strings.size() && !any; i += 3) {
    const std::string& path = out.strings[i + 1];
    constexpr std::string_view kFirstLang = "[1]/?xml:lang";
    any = path.ends_with(kFirstLang) &&
          rewritten(out.strings[i], path.substr(0, path.size() - kFirstLang.size()));
  }
  if (!any) {
    return;
  }
  const std::vector<TwoItemAlt> alts = ReadTwoItemAlts(bytes, prefixOf);
  for (const TwoItemAlt& alt : alts) {
    const auto same = [&](const TwoItemAlt& other) {
      return other.schema == alt.schema && other.path == alt.path;
    };
    if (std::ranges::count_if(alts, same) != 1 || !rewritten(alt.schema, alt.path)) {
      continue;
    }
    const auto second = valueAt.find({alt.schema, alt.path + "[2]"});
    if (second != valueAt.end()) {
      // The toolkit's second item is the packet's second when x-default came first, else its first.
      out.strings[second->second] =
          IsDefaultLanguage(alt.items[0].lang) ? alt.items[1].text : alt.items[0].text;
    }
  }
}

}  // namespace thistle
