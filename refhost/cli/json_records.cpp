#include "json_records.hpp"

#include <thistle.h>

namespace epsxmp::cli {

JsonRecord::JsonRecord() : text_("{"), empty_{true} {}

void JsonRecord::Separate() {
  if (!empty_.back()) {
    text_ += ',';
  }
  empty_.back() = false;
}

void JsonRecord::Key(std::string_view key) {
  Separate();
  text_ += '"';
  text_ += key;
  text_ += "\":";
}

JsonRecord& JsonRecord::Number(std::string_view key, std::uint64_t value) {
  Key(key);
  text_ += std::to_string(value);
  return *this;
}

JsonRecord& JsonRecord::String(std::string_view key, std::string_view value) {
  Key(key);
  AppendJsonString(text_, value);
  return *this;
}

JsonRecord& JsonRecord::Bool(std::string_view key, bool value) {
  Key(key);
  text_ += value ? "true" : "false";
  return *this;
}

JsonRecord& JsonRecord::BeginArray(std::string_view key) {
  Key(key);
  text_ += '[';
  empty_.push_back(true);
  return *this;
}

JsonRecord& JsonRecord::EndArray() {
  text_ += ']';
  empty_.pop_back();
  return *this;
}

JsonRecord& JsonRecord::BeginObject() {
  Separate();
  text_ += '{';
  empty_.push_back(true);
  return *this;
}

JsonRecord& JsonRecord::EndObject() {
  text_ += '}';
  empty_.pop_back();
  return *this;
}

JsonRecord& JsonRecord::BeginString(std::string_view key) {
  Key(key);
  text_ += '"';
  string_.emplace(text_);
  return *this;
}

JsonRecord& JsonRecord::FeedString(std::span<const std::uint8_t> bytes) {
  string_->Feed(bytes);
  return *this;
}

JsonRecord& JsonRecord::EndString() {
  string_->Finish();
  string_.reset();
  text_ += '"';
  return *this;
}

std::string JsonRecord::TakeText() {
  std::string taken;
  taken.swap(text_);  // text_ stays the same object, so a string being fed still writes to it
  return taken;
}

std::string JsonRecord::Finish() {
  text_ += "}\n";
  return TakeText();
}

namespace {

// The members every record of a file starts with.
void AddFile(JsonRecord& record, const FileFacts& file) {
  record.String("file", file.name).Number("type", file.typeId);
}

// The members every packet's record starts with.
void AddPacket(JsonRecord& record, const FileFacts& file, const PacketFacts& packet) {
  AddFile(record, file);
  record.Number("index", packet.index);
  if (packet.range) {
    record.Number("offset", packet.range->offset).Number("length", packet.range->length);
  }
  record.String("sha256", packet.sha256);
  if (packet.extracted) {
    record.String("extracted", *packet.extracted);
  }
  if (!packet.beginLine) {
    record.Bool("beginLine", false);
  }
}

}  // namespace

void JsonRecords::Packet(const FileFacts& file, const PacketFacts& packet, const PacketBytes& bytes) {
  JsonRecord record;
  AddPacket(record, file, packet);
  record.BeginString("packet");
  bytes([&](std::span<const std::uint8_t> piece) {
    record.FeedString(piece);
    output_.Out(record.TakeText());
  });
  record.EndString();
  output_.Out(record.Finish());
}

void JsonRecords::Properties(const FileFacts& file, const PacketFacts& packet,
                             const refhost::PacketProperties& parsed) {
  JsonRecord record;
  AddPacket(record, file, packet);
  if (parsed.status != THISTLE_PARSED) {
    record.String("error", parsed.message);
  }
  record.BeginArray("properties");
  for (const ThistleProperty& property : tags_.Apply(parsed.properties)) {
    record.BeginObject()
        .String("schema", property.schema)
        .String("path", property.path)
        .String("value", property.value)
        .EndObject();
  }
  record.EndArray();
  output_.Out(record.Finish());
}

void JsonRecords::FileScanned(const FileFacts& file, std::uint32_t packets) {
  // A file with packets has said everything in their records, unless its scan was cut.
  if (packets != 0 && !file.scannedBytes) {
    return;
  }
  JsonRecord record;
  AddFile(record, file);
  record.Number("packets", packets);
  if (file.scannedBytes) {
    record.Bool("truncated", true).Number("scannedBytes", *file.scannedBytes);
  }
  output_.Out(record.Finish());
}

void JsonRecords::FileFailed(std::string_view name, std::string_view reason) {
  JsonRecord record;
  record.String("file", name).String("error", reason);
  output_.Out(record.Finish());
}

void JsonRecords::ReadFailed(const FileFacts& file, std::string_view reason, std::uint32_t packetsKept) {
  JsonRecord record;
  AddFile(record, file);
  record.String("error", reason).Bool("partial", true).Number("packets", packetsKept);
  output_.Out(record.Finish());
}

}  // namespace epsxmp::cli
