#include "text_listing.hpp"

#include <thistle.h>

#include <string>

namespace epsxmp::cli {

namespace {

std::string PacketHeader(const FileFacts& file, const PacketFacts& packet) {
  return std::string(file.name) + ": packet " + std::to_string(packet.index) + ": ";
}

// Ends a header line; a range that no begin line opened says so.
std::string HeaderEnd(const PacketFacts& packet) {
  return packet.beginLine ? "\n" : "; no begin line: the range starts at offset 0\n";
}

}  // namespace

void TextListing::Packet(const FileFacts& file, const PacketFacts& packet, const PacketBytes& bytes) {
  std::string header = PacketHeader(file, packet) + "offset " + std::to_string(packet.range->offset) +
                       ", length " + std::to_string(packet.range->length);
  if (packet.extracted) {
    // The text is in the extracted file; the listing names it.
    output_.Out(header + ", extracted to " + *packet.extracted + HeaderEnd(packet));
    return;
  }
  if (packet.extractFailed) {
    // The text was to go to a file, not here.
    output_.Out(header + ", not extracted" + HeaderEnd(packet));
    return;
  }
  output_.Out(header + HeaderEnd(packet));
  bytes([&](std::span<const std::uint8_t> piece) {
    output_.Out(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
  });
  output_.Out("\n");
}

void TextListing::Properties(const FileFacts& file, const PacketFacts& packet,
                             const refhost::PacketProperties& parsed) {
  std::string text = PacketHeader(file, packet);
  if (parsed.status == THISTLE_PARSED) {
    text += std::to_string(parsed.properties.size()) +
            (parsed.properties.size() == 1 ? " property" : " properties");
  } else {
    text += "no properties (" + std::string(parsed.message) + ")";
  }
  if (packet.extracted) {
    text += ", extracted to " + *packet.extracted;
  } else if (packet.extractFailed) {
    text += ", not extracted";
  }
  text += HeaderEnd(packet);
  for (const ThistleProperty& property : parsed.properties) {
    text += std::string("  ") + property.path + " = " + property.value + "\n";
  }
  output_.Out(text);
}

void TextListing::FileScanned(const FileFacts& file, std::uint32_t packets) {
  if (packets == 0) {
    output_.Out(std::string(file.name) + ": no XMP packets\n");
  }
}

// The message on standard error says it all; the listing keeps what was found before.
void TextListing::ReadFailed(const FileFacts& /*file*/, std::string_view /*reason*/,
                             std::uint32_t /*packetsKept*/) {}

}  // namespace epsxmp::cli
