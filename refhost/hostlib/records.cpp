#include "records.hpp"

#include "file_type.hpp"

namespace epsxmp::refhost {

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
void AddFile(JsonRecord& record, const RecordedFile& file) {
  record.String("file", file.name).Number("type", file.typeId).String("format", FormatName(file.typeId));
}

// The members every packet's record starts with.
void AddPacket(JsonRecord& record, const RecordedFile& file, const RecordedPacket& packet) {
  AddFile(record, file);
  record.Number("index", packet.index).Number("offset", packet.offset).Number("length", packet.length);
  record.String("sha256", packet.sha256);
  if (packet.extracted) {
    record.String("extracted", *packet.extracted);
  }
  if (!packet.beginLine) {
    record.Bool("beginLine", false);
  }
}

}  // namespace

void WriteRangePacketRecord(const RecordedFile& file, const RecordedPacket& packet, const RecordPieces* bytes,
                            const RecordText& out) {
  JsonRecord record;
  AddPacket(record, file, packet);
  if (bytes == nullptr) {
    record.Bool("withheld", true);
    out(record.Finish());
    return;
  }
  record.BeginString("packet");
  (*bytes)([&](std::span<const std::uint8_t> piece) {
    record.FeedString(piece);
    out(record.TakeText());
  });
  record.EndString();
  out(record.Finish());
}

std::string PropertyPacketRecord(const RecordedFile& file, const RecordedPacket& packet,
                                 std::optional<std::string_view> error,
                                 std::span<const RecordedProperty> properties) {
  JsonRecord record;
  AddPacket(record, file, packet);
  if (error) {
    record.String("error", *error);
  }
  record.BeginArray("properties");
  for (const RecordedProperty& property : properties) {
    record.BeginObject()
        .String("schema", property.schema)
        .String("path", property.path)
        .String("value", property.value)
        .EndObject();
  }
  record.EndArray();
  return record.Finish();
}

std::string FileScannedRecord(const RecordedFile& file, std::uint32_t packets,
                              std::optional<std::uint64_t> scannedBytes) {
  // A file with packets has said everything in their records, unless its scan was cut.
  if (packets != 0 && !scannedBytes) {
    return {};
  }
  JsonRecord record;
  AddFile(record, file);
  record.Number("packets", packets);
  if (scannedBytes) {
    record.Bool("truncated", true).Number("scannedBytes", *scannedBytes);
  }
  return record.Finish();
}

std::string FailedFileRecord(const RecordedFile& file, std::string_view reason, std::uint32_t packetsKept) {
  JsonRecord record;
  AddFile(record, file);
  record.String("error", reason).Bool("partial", true).Number("packets", packetsKept);
  return record.Finish();
}

std::string InputErrorRecord(std::string_view name, std::string_view reason) {
  JsonRecord record;
  record.String("file", name).String("error", reason);
  return record.Finish();
}

}  // namespace epsxmp::refhost
