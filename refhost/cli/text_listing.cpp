#include "text_listing.hpp"

#include "packet_view.hpp"
#include "shown_text.hpp"

#include "refhost/hostlib/file_type.hpp"

#include <thistle.h>

#include <string>
#include <vector>

namespace epsxmp::cli {

namespace {

// Ends a header line; a range that no begin line opened says so.
std::string HeaderEnd(const PacketFacts& packet) {
  return packet.beginLine ? "\n" : "; no begin line: the range starts at offset 0\n";
}

}  // namespace

void TextListing::Packet(const FileFacts& file, const PacketFacts& packet, const PacketBytes& bytes) {
  // The bytes are kept for the second look (the text) when they are few enough to be parsed.
  std::vector<std::uint8_t> kept;
  std::optional<std::string> headline;
  if (packet.range->length <= kHeadlineParseLimit) {
    kept.reserve(packet.range->length);
    bytes([&](std::span<const std::uint8_t> piece) { kept.insert(kept.end(), piece.begin(), piece.end()); });
    refhost::Instance::ParseProperties(kept, [&](const refhost::PacketProperties& parsed) {
      if (parsed.status == THISTLE_PARSED) {
        headline = HeadlineProperty(parsed.properties);
      }
    });
  }
  output_.Out(PacketHeaderLine({file.name, packet.index, packet.range->offset, packet.range->length,
                                packet.sha256, headline, packet.extracted, packet.extractFailed,
                                packet.beginLine, refhost::KindName(file.typeId)}));
  if (packet.extracted || packet.extractFailed) {
    return;  // the text is in the extracted file, or was to go to one: the header says which
  }
  PacketTextWriter text([&](std::string_view lines) { output_.Out(lines); });
  if (packet.range->length <= kHeadlineParseLimit) {
    text.Feed(kept);
  } else {
    bytes([&](std::span<const std::uint8_t> piece) { text.Feed(piece); });
  }
  text.Finish();
}

void TextListing::Properties(const FileFacts& file, const PacketFacts& packet,
                             const refhost::PacketProperties& parsed) {
  // Counted as listed: a language alternative is one property, whatever its leaves.
  const std::vector<std::string> lines = ListProperties(tags_.Apply(parsed.properties));
  // Under --tag a packet that has none of the properties asked for is left out; one that gave
  // no properties at all, or whose extraction the header tells of, is still said.
  if (!tags_.SelectsEverything() && lines.empty() && parsed.status == THISTLE_PARSED && !packet.extracted &&
      !packet.extractFailed) {
    return;
  }
  const std::size_t all = tags_.SelectsEverything() ? lines.size() : ListProperties(parsed.properties).size();
  std::string text = ShownName(file.name) + ": packet " + std::to_string(packet.index) + ": ";
  if (parsed.status == THISTLE_PARSED) {
    if (!tags_.SelectsEverything()) {
      text += std::to_string(lines.size()) + " of ";
    }
    text += std::to_string(all) + (all == 1 ? " property" : " properties");
  } else {
    text += "no properties (" + ShownText(parsed.message) + ")";
  }
  if (packet.extracted) {
    text += ", extracted to " + ShownText(*packet.extracted);
  } else if (packet.extractFailed) {
    text += ", not extracted";
  }
  text += HeaderEnd(packet);
  for (const std::string& line : lines) {
    text += "  " + line + "\n";
  }
  output_.Out(text);
}

void TextListing::Dsc(const FileFacts& file, const refhost::DscComments& comments) {
  std::vector<std::string> names;
  names.reserve(comments.comments.size());
  for (const refhost::DscComment& comment : comments.comments) {
    names.push_back(DscName(comment.key));
  }
  const std::vector<std::size_t> shown = SelectedInOrder(tags_, names);
  if (!tags_.SelectsEverything() && shown.empty()) {
    return;  // as a packet without the properties asked for
  }
  std::string text = ShownName(file.name) + ": DSC: ";
  if (names.empty()) {
    text += "no header comments\n";
  } else {
    if (!tags_.SelectsEverything()) {
      text += std::to_string(shown.size()) + " of ";
    }
    text += std::to_string(names.size()) + (names.size() == 1 ? " comment\n" : " comments\n");
  }
  for (const std::size_t i : shown) {
    text += "  " + names[i] + " = " + ShowValue(comments.comments[i].value) + "\n";
  }
  dsc_ = std::move(text);  // after what FileScanned says of the packets
}

void TextListing::FileScanned(const FileFacts& file, std::uint32_t packets) {
  if (packets == 0) {
    output_.Out(ShownName(file.name) + ": no XMP packets (" + std::string(refhost::KindName(file.typeId)) +
                ")\n");
  }
  output_.Out(dsc_);
}

// The message on standard error says it all; the listing keeps what was found before.
void TextListing::ReadFailed(const FileFacts& /*file*/, std::string_view /*reason*/,
                             std::uint32_t /*packetsKept*/) {}

}  // namespace epsxmp::cli

namespace epsxmp::cli {

void RawBytes::Packet(const FileFacts& /*file*/, const PacketFacts& /*packet*/, const PacketBytes& bytes) {
  bytes([&](std::span<const std::uint8_t> piece) {
    output_.Out(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
  });
}

void RawBytes::Properties(const FileFacts& /*file*/, const PacketFacts& /*packet*/,
                          const refhost::PacketProperties& parsed) {
  output_.Out(std::string_view(reinterpret_cast<const char*>(parsed.bytes.data()), parsed.bytes.size()));
}

}  // namespace epsxmp::cli
