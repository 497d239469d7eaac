/*
 * Turns each report call into a JSON record built by the host library and passes its text to
 * output_. The Recorded overloads first reshape the command's facts into the library's types.
 * Property and DSC records hold only what tags_ selects; the other records do not consult it.
 * Nothing is kept between calls, so records come out in call order.
 */
#include "json_records.hpp"

#include "refhost/hostlib/records.hpp"

#include <thistle.h>

#include <optional>
#include <string>
#include <vector>

namespace epsxmp::cli {

namespace {

refhost::RecordedFile Recorded(const FileFacts& file) { return {file.name, file.typeId}; }

// Without a range, offset and length stay 0; extracted stays empty unless the packet has a value
// for it.
refhost::RecordedPacket Recorded(const PacketFacts& packet) {
  refhost::RecordedPacket recorded{packet.index, 0, 0, packet.sha256, std::nullopt, packet.beginLine};
  if (packet.range) {
    recorded.offset = packet.range->offset;
    recorded.length = packet.range->length;
  }
  if (packet.extracted) {
    recorded.extracted = *packet.extracted;
  }
  return recorded;
}

}  // namespace

void JsonRecords::Packet(const FileFacts& file, const PacketFacts& packet, const PacketBytes& bytes) {
  const refhost::RecordPieces pieces = bytes;
  refhost::WriteRangePacketRecord(Recorded(file), Recorded(packet), &pieces,
                                  [&](std::string_view text) { output_.Out(text); });
}

void JsonRecords::Properties(const FileFacts& file, const PacketFacts& packet,
                             const refhost::PacketProperties& parsed) {
  std::vector<refhost::RecordedProperty> properties;
  for (const ThistleProperty& property : tags_.Apply(parsed.properties)) {
    properties.push_back({property.schema, property.path, property.value});
  }
  // Any status but THISTLE_PARSED adds the parser's message; the properties selected above are
  // passed either way.
  const std::optional<std::string_view> error =
      parsed.status != THISTLE_PARSED ? std::optional<std::string_view>(parsed.message) : std::nullopt;
  output_.Out(refhost::PropertyPacketRecord(Recorded(file), Recorded(packet), error, properties));
}

void JsonRecords::Dsc(const FileFacts& file, const refhost::DscComments& comments) {
  // names[i] must belong to comments.comments[i], since the indices picked from names are used on
  // the comments: 2 means the third of both. Leaving an entry out here would shift every later
  // pick.
  std::vector<std::string> names;
  names.reserve(comments.comments.size());
  for (const refhost::DscComment& comment : comments.comments) {
    names.push_back(DscName(comment.key));
  }
  std::vector<refhost::RecordedDscComment> selected;
  for (const std::size_t i : SelectedInOrder(tags_, names)) {
    selected.push_back({comments.comments[i].key, comments.comments[i].value});
  }
  output_.Out(refhost::DscRecord(Recorded(file), selected));
}

void JsonRecords::FileScanned(const FileFacts& file, std::uint32_t packets) {
  const std::string record = refhost::FileScannedRecord(Recorded(file), packets, file.scannedBytes);
  // An empty record causes no call to output_ at all.
  if (!record.empty()) {
    output_.Out(record);
  }
}

void JsonRecords::FileFailed(std::string_view name, std::string_view reason) {
  output_.Out(refhost::InputErrorRecord(name, reason));
}

void JsonRecords::ReadFailed(const FileFacts& file, std::string_view reason, std::uint32_t packetsKept) {
  output_.Out(refhost::FailedFileRecord(Recorded(file), reason, packetsKept));
}

}  // namespace epsxmp::cli
