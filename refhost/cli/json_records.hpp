// The records of --json, one JSON object per line (JSON Lines). Every record is built here,
// field by field through JsonRecord, so a new kind of record or field is added in one place.
//
//   packet (range mode)     {"file","type","index","offset","length","sha256"[,"extracted"],"packet"}
//   packet (property mode)  {"file","type","index","sha256"[,"extracted"][,"error"],
//                            "properties":[{"schema","path","value"},...]}
//   file without packets    {"file","type","packets":0}
//   scan cut at 4 GiB       {"file","type","packets":N,"truncated":true,"scannedBytes"}, after its packets
//   file failed midway      {"file","type","error","partial":true,"packets"}: the packets reported
//                           before the failure are kept; "packets" counts them
//   input refused, unread   {"file","error"}
// A packet that no begin line opened also has "beginLine":false. The schema of them all is
// epsxmp-records.schema.json.
#pragma once

#include "json.hpp"
#include "property_listing.hpp"
#include "report.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace epsxmp::cli {

// One JSON object built member by member; nested arrays of objects too. Keys are written as
// they stand (they are the command's own names); string values are escaped from raw bytes.
class JsonRecord {
 public:
  JsonRecord();
  // A string being fed writes into the record's own text: the record stays where it was made.
  JsonRecord(const JsonRecord&) = delete;
  JsonRecord& operator=(const JsonRecord&) = delete;
  JsonRecord(JsonRecord&&) = delete;
  JsonRecord& operator=(JsonRecord&&) = delete;
  ~JsonRecord() = default;
  JsonRecord& Number(std::string_view key, std::uint64_t value);
  JsonRecord& String(std::string_view key, std::string_view value);
  JsonRecord& Bool(std::string_view key, bool value);
  // An array of objects: BeginArray(key), then BeginObject() ... EndObject() per element.
  JsonRecord& BeginArray(std::string_view key);
  JsonRecord& EndArray();
  JsonRecord& BeginObject();
  JsonRecord& EndObject();
  // A string value whose bytes come in pieces (a UTF-8 sequence may span two).
  JsonRecord& BeginString(std::string_view key);
  JsonRecord& FeedString(std::span<const std::uint8_t> bytes);
  JsonRecord& EndString();
  // The text built so far, handed out and cleared: a record too long to hold is written in parts.
  std::string TakeText();
  // Closes the object; the rest of its text, with the line's end.
  std::string Finish();

 private:
  void Key(std::string_view key);
  void Separate();

  std::string text_;
  std::vector<bool> empty_;  // per open object or array: nothing written in it yet
  std::optional<JsonStringWriter> string_;
};

class JsonRecords final : public Report {
 public:
  // tags: the properties that go into a property-mode record, each leaf as it is.
  JsonRecords(Output& output, TagFilter tags) : output_(output), tags_(std::move(tags)) {}
  [[nodiscard]] refhost::BytesWanted Wants(std::uint64_t /*length*/) const override {
    return refhost::BytesWanted::kHeld;
  }
  void Packet(const FileFacts& file, const PacketFacts& packet, const PacketBytes& bytes) override;
  void Properties(const FileFacts& file, const PacketFacts& packet,
                  const refhost::PacketProperties& parsed) override;
  void FileScanned(const FileFacts& file, std::uint32_t packets) override;
  void ReadFailed(const FileFacts& file, std::string_view reason, std::uint32_t packetsKept) override;
  void FileFailed(std::string_view name, std::string_view reason) override;

 private:
  Output& output_;
  TagFilter tags_;
};

}  // namespace epsxmp::cli
