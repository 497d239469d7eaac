// The --json records, one JSON object per line (JSON Lines), written here for every host: the
// epsxmp command's --json, and the scanning library's records (include/epsxmp/scanner.h) that
// the Python package writes. Every record is built here, field by field through JsonRecord, so
// a new kind of record or field is added in one place.
//
// Every record of a file that was identified has "type" (1504, 1580) and "format" ("dos-eps", "eps")
// after "file"; they are left out of the list below.
//   packet (range mode)     {"file","type","index","offset","length","sha256"[,"extracted"],"packet"}
//                           or "withheld":true in place of "packet" for one collected without
//                           its bytes (a bounded collection of the scanning library)
//   packet (property mode)  {"file","type","index","offset","length","sha256"[,"extracted"][,"error"],
//                            "properties":[{"schema","path","value"},...]}
//   file without packets    {"file","type","packets":0}
//   scan cut at 4 GiB       {"file","type","packets":N,"truncated":true,"scannedBytes"}, after its packets
//   file failed midway      {"file","type","error","partial":true,"packets"}: the packets reported
//                           before the failure are kept; "packets" counts them
//   input refused, unread   {"file","error"}
//   table row (-T --json)   {"file","type"[,"index"],"columns":{TAG:[values],...}}, per file
//                           (per packet with "index")
//   DSC comments (--dsc)    {"file","type","dsc":{"Creator":"...",...}}, after the packets
// A packet that no begin line opened also has "beginLine":false. The schema of them all is
// refhost/cli/epsxmp-records.schema.json.
#pragma once

#include "json.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace epsxmp::refhost {

// One JSON object built member by member; nested arrays of objects too. Keys are written as
// they stand (they are the records' own names); string values are escaped from raw bytes.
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
  // An object member: BeginObject(key), its members, EndObject().
  JsonRecord& BeginObject(std::string_view key);
  // A member named by text from outside (escaped, unlike the records' own keys) whose value is
  // an array of strings.
  JsonRecord& StringList(std::string_view name, std::span<const std::string> values);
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

struct RecordedFile {
  std::string_view name;  // exact
  std::uint16_t typeId;   // 1504 or 1580
};

struct RecordedPacket {
  std::uint32_t index;
  std::uint64_t offset;
  std::uint64_t length;
  std::string_view sha256;
  std::optional<std::string_view> extracted;  // the file its bytes were written to
  bool beginLine = true;
};

struct RecordedProperty {
  std::string_view schema;
  std::string_view path;
  std::string_view value;
};

// A column of the table: the --tag pattern and the values it gave.
struct RecordedColumn {
  std::string_view tag;
  std::span<const std::string> values;
};

struct RecordedDscComment {
  std::string_view key;  // "Creator"
  std::string_view value;
};

// The packet's bytes in file order, handed piece by piece to the visitor.
using RecordPieces = std::function<void(const std::function<void(std::span<const std::uint8_t>)>&)>;
// Receives a record's text in parts, the last ending the line.
using RecordText = std::function<void(std::string_view)>;

// A range-mode packet; without bytes (null), "withheld":true in place of its text. A long
// packet's record goes out in parts as its bytes are escaped, so that it is never held whole.
void WriteRangePacketRecord(const RecordedFile& file, const RecordedPacket& packet, const RecordPieces* bytes,
                            const RecordText& out);
// A property-mode packet; error: why the parser gave no properties, when it did not parse it.
std::string PropertyPacketRecord(const RecordedFile& file, const RecordedPacket& packet,
                                 std::optional<std::string_view> error,
                                 std::span<const RecordedProperty> properties);
// A row of the table: a file's, or with index a packet's.
std::string TableRowRecord(const RecordedFile& file, std::optional<std::uint32_t> index,
                           std::span<const RecordedColumn> columns);
// A file's DSC header comments, in their order.
std::string DscRecord(const RecordedFile& file, std::span<const RecordedDscComment> comments);
// After a file's packets: the file's record when it had none or its scan was cut, else empty.
std::string FileScannedRecord(const RecordedFile& file, std::uint32_t packets,
                              std::optional<std::uint64_t> scannedBytes);
// A file whose scan failed midway, after packetsKept packets.
std::string FailedFileRecord(const RecordedFile& file, std::string_view reason, std::uint32_t packetsKept);
// An input refused, or not opened.
std::string InputErrorRecord(std::string_view name, std::string_view reason);

}  // namespace epsxmp::refhost
