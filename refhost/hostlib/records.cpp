/*
 * Builds one-line JSON texts by appending to a single string, with no tree in between. Each record
 * function makes a JsonRecord, writes the shared leading members through AddFile or AddPacket,
 * adds its own and closes with Finish. A stack of flags, one per open object or array, decides
 * where commas go, so Begin and End calls must pair up. Range packets leave in parts through a
 * callback; the other functions return the whole line.
 */
#include "records.hpp"

#include "file_type.hpp"

#include <algorithm>

namespace epsxmp::refhost {

// The outer brace is opened here and its flag pushed, so members can be added at once. The braces
// make a vector holding one element, true, not a vector of a given size.
JsonRecord::JsonRecord() : text_("{"), empty_{true} {}

// Called before a member or element is written at the current level. Two Number calls on a new
// record give {"a":1,"b":2 because the first call finds the flag true and clears it, and the
// second finds it false and adds the comma.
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

JsonRecord& JsonRecord::BeginObject(std::string_view key) {
  Key(key);
  text_ += '{';
  // The new level starts with its own flag; the parent's was already cleared by Key, so a member
  // after EndObject gets its comma.
  empty_.push_back(true);
  return *this;
}

// Writes the whole array in one call, so it needs no flag of its own. An empty list gives
// "name":[].
JsonRecord& JsonRecord::StringList(std::string_view name, std::span<const std::string> values) {
  Separate();
  AppendJsonString(text_, name);
  text_ += ":[";
  for (const std::string& value : values) {
    // Compares addresses, not contents, so a value equal to the first one still gets its comma.
    if (&value != &values.front()) {
      text_ += ',';
    }
    AppendJsonString(text_, value);
  }
  text_ += ']';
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
  // The writer is made after the opening quote, and until EndString only FeedString should add to
  // the text, or other output would land inside the string value.
  string_.emplace(text_);
  return *this;
}

JsonRecord& JsonRecord::FeedString(std::span<const std::uint8_t> bytes) {
  // Needs a BeginString before it: string_ is empty otherwise.
  string_->Feed(bytes);
  return *this;
}

JsonRecord& JsonRecord::EndString() {
  // Finish comes before the closing quote, so anything the writer still has to put out falls
  // inside the string.
  string_->Finish();
  string_.reset();
  text_ += '"';
  return *this;
}

// The flags in empty_ are left alone, so nesting and commas carry on correctly after the text has
// been handed out.
std::string JsonRecord::TakeText() {
  std::string taken;
  taken.swap(text_);  // text_ stays the same object, so a string being fed still writes to it
  return taken;
}

std::string JsonRecord::Finish() {
  // Closes the outermost object only; nested objects and arrays must have been ended by then.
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
  // Written only when false, so a packet without this member had a begin line.
  if (!packet.beginLine) {
    record.Bool("beginLine", false);
  }
}

}  // namespace

void WriteRangePacketRecord(const RecordedFile& file, const RecordedPacket& packet, const RecordPieces* bytes,
                            const RecordText& out) {
  JsonRecord record;
  AddPacket(record, file, packet);
  // A null pointer means the bytes were not kept. A packet that hands over no pieces is different:
  // it gets "packet":"".
  if (bytes == nullptr) {
    record.Bool("withheld", true);
    out(record.Finish());
    return;
  }
  record.BeginString("packet");
  (*bytes)([&](std::span<const std::uint8_t> piece) {
    record.FeedString(piece);
    // Emptying the text after each piece keeps memory bound to the piece size. The first part also
    // carries the members written before the packet.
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
  // Written even when there is an error or there are no properties, so readers find an array in
  // each of these records.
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

std::string TableRowRecord(const RecordedFile& file, std::optional<std::uint32_t> index,
                           std::span<const RecordedColumn> columns) {
  JsonRecord record;
  AddFile(record, file);
  if (index) {
    record.Number("index", *index);
  }
  record.BeginObject("columns");
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto same = [&](const RecordedColumn& earlier) { return earlier.tag == columns[i].tag; };
    // Looks only at the columns before this one, so the first of equal tags wins: tags A, B, A
    // give members A and B, with the values of the first A. For i = 0 the range is empty and the
    // column is written.
    if (std::none_of(columns.begin(), columns.begin() + static_cast<std::ptrdiff_t>(i), same)) {
      record.StringList(columns[i].tag, columns[i].values);  // a tag given twice is one member
    }
  }
  record.EndObject();
  return record.Finish();
}

std::string DscRecord(const RecordedFile& file, std::span<const RecordedDscComment> comments) {
  JsonRecord record;
  AddFile(record, file);
  record.BeginObject("dsc");
  for (const RecordedDscComment& comment : comments) {
    record.String(comment.key, comment.value);
  }
  record.EndObject();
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
  // "partial" is true even when packetsKept is 0.
  record.String("error", reason).Bool("partial", true).Number("packets", packetsKept);
  return record.Finish();
}

std::string InputErrorRecord(std::string_view name, std::string_view reason) {
  JsonRecord record;
  // Does not go through AddFile, since an input that was never identified has no type or format to
  // report.
  record.String("file", name).String("error", reason);
  return record.Finish();
}

}  // namespace epsxmp::refhost
