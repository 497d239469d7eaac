// The --json record writer: every kind of record from fuzzed names, reasons, packet bytes and
// properties. Each line must be one valid JSON text (read by a strict parser of its own here),
// hold a record of the shape epsxmp-records.schema.json gives (checked member by member below),
// and its strings must read back, by the surrogateescape convention, as the exact bytes given.
// Input: three bytes of choices (numbers, pieces, flags), then fields: the name, a reason, the
// extracted file's name, the packet's bytes, a parse message, then schema, path, value triples.
#include "text_checks.hpp"

#include "refhost/cli/console.hpp"
#include "refhost/cli/json_records.hpp"

#include <thistle.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using epsxmp::fuzz::Breach;
using epsxmp::fuzz::Require;
namespace cli = epsxmp::cli;

// A JSON value as RFC 8259 reads it; strings as the bytes they stand for.
struct Value {
  // Null is the default kind, so Parse sets nothing for it beyond checking the word.
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  std::string text;  // a number's digits, a string's bytes
  std::vector<Value> items;
  std::map<std::string, Value> members;
};

// A strict reader for one record. The position at_ only moves forward, each method leaves it just
// behind what it read, and every broken rule is reported through Breach together with the whole
// text.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Parse skips blanks before a value but not after the outermost one, so even a trailing blank
  // counts as text after the record.
  Value Document() {
    Value value = Parse(0);
    Require(at_ == text_.size(), "text after the record's value", text_);
    return value;
  }

 private:
  void Fail(const char* rule) { Breach(rule, text_); }
  // The end of the text reads as NUL, which begins no token, so callers can compare without a
  // bounds check and a cut text fails in the branch that wanted more.
  char Peek() { return at_ < text_.size() ? text_[at_] : '\0'; }
  void SkipBlanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  void Expect(std::string_view word) {
    // A text that ends too early gives a shorter piece, which differs from the word as well.
    if (text_.substr(at_, word.size()) != word) {
      Fail("not JSON: an unknown word");
    }
    at_ += word.size();
  }

  // Recursive descent, as deep as the records nest (checked).
  Value Parse(int depth) {  // NOLINT(misc-no-recursion)
    // The deepest record is a property packet: the object is at depth 0, its list at 1, an item at
    // 2 and the item's strings at 3. The limit leaves room above that and bounds the recursion on
    // broken output.
    if (depth > 8) {
      Fail("a record nests deeper than any record does");
    }
    SkipBlanks();
    Value value;
    const char c = Peek();
    if (c == '{') {
      value.kind = Value::kObject;
      ++at_;
      SkipBlanks();
      if (Peek() == '}') {
        // The empty object is taken here, so the loop can demand a key each time round: after the
        // comma in {"a":1,} it finds '}' and fails.
        ++at_;
      } else {
        for (;;) {
          SkipBlanks();
          if (Peek() != '"') {
            Fail("not JSON: a member without a string key");
          }
          std::string key = String();
          SkipBlanks();
          if (Peek() != ':') {
            Fail("not JSON: a key without ':'");
          }
          ++at_;
          Value member = Parse(depth + 1);
          // JSON readers differ on repeated keys, and the map would silently keep just the first,
          // so a repeat is a breach.
          if (!value.members.emplace(std::move(key), std::move(member)).second) {
            Fail("a record holds a key twice");
          }
          SkipBlanks();
          if (Peek() == ',') {
            ++at_;
            continue;
          }
          if (Peek() != '}') {
            Fail("not JSON: an object not closed");
          }
          ++at_;
          break;
        }
      }
    } else if (c == '[') {
      value.kind = Value::kArray;
      ++at_;
      SkipBlanks();
      if (Peek() == ']') {
        // As with objects, a closing bracket is taken here only for the empty array. In [1,] the
        // bracket after the comma reaches Number, which finds no value.
        ++at_;
      } else {
        for (;;) {
          value.items.push_back(Parse(depth + 1));
          SkipBlanks();
          if (Peek() == ',') {
            ++at_;
            continue;
          }
          if (Peek() != ']') {
            Fail("not JSON: an array not closed");
          }
          ++at_;
          break;
        }
      }
    } else if (c == '"') {
      value.kind = Value::kString;
      value.text = String();
    } else if (c == 't' || c == 'f') {
      value.kind = Value::kBool;
      value.boolean = c == 't';
      // The first letter chose the branch; the whole word is checked here, so "tru" or "folse"
      // fails.
      Expect(c == 't' ? "true" : "false");
    } else if (c == 'n') {
      Expect("null");
    } else {
      // Whatever starts no other value is tried as a number, so stray characters are refused by
      // Number.
      value.kind = Value::kNumber;
      value.text = Number();
    }
    return value;
  }

  std::string Number() {
    const std::size_t start = at_;
    if (Peek() == '-') {
      ++at_;
    }
    // A leading zero stands alone. Of 012 only the 0 is read, and the caller then meets a 1 where
    // it wants a comma or a closing bracket.
    if (Peek() == '0') {
      ++at_;
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (Peek() >= '0' && Peek() <= '9') {
        ++at_;
      }
    } else {
      Fail("not JSON: no value");
    }
    // Fractions and exponents are valid JSON, but every number in the records is a count, an
    // offset, a length or a type.
    if (Peek() == '.' || Peek() == 'e' || Peek() == 'E') {
      Fail("a record's number is not an integer");
    }
    // The digits stay text, so no precision is lost before IsInteger judges the range.
    return std::string(text_.substr(start, at_ - start));
  }

  unsigned Hex4() {
    unsigned value = 0;
    if (!epsxmp::fuzz::HexDigits(text_, at_, 4, &value)) {
      // Upper-case digits are JSON too.
      for (std::size_t k = 0; k < 4; ++k) {
        // Past the end a NUL takes the digit's place, so an escape cut off by the end of the text
        // is refused.
        const char c = at_ + k < text_.size() ? text_[at_ + k] : '\0';
        const int digit = c >= 'A' && c <= 'F' ? c - 'A' + 10 : epsxmp::fuzz::HexValue(c);
        if (digit < 0) {
          Fail("not JSON: a \\u escape without four hex digits");
        }
        value = value * 16 + static_cast<unsigned>(digit);
      }
    }
    at_ += 4;
    return value;
  }

  // The bytes a string stands for: characters as UTF-8, a lone \udc80-\udcff as the byte it
  // escapes (surrogateescape); any other lone surrogate stands for no byte.
  std::string String() {
    // Callers have already seen the opening quote with Peek, so it is skipped unchecked.
    ++at_;  // the quote
    std::string bytes;
    for (;;) {
      if (at_ >= text_.size()) {
        Fail("not JSON: a string not closed");
      }
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return bytes;
      }
      // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
      // control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        Fail("not JSON: a control character in a string");
      }
      if (c != '\\') {
        char32_t codePoint = 0;
        // A length of 0 means no valid character starts here. Otherwise the character's bytes are
        // copied whole, so no part of it is examined as a quote or a backslash.
        const std::size_t length = epsxmp::fuzz::Utf8At(text_, at_, &codePoint);
        if (length == 0) {
          Fail("a record is not UTF-8");
        }
        bytes.append(text_.substr(at_, length));
        at_ += length;
        continue;
      }
      ++at_;
      const char kind = Peek();
      // The letter is passed before the switch, so Hex4 starts at the first digit.
      ++at_;
      switch (kind) {
        case '"':
        case '\\':
        case '/':
          bytes += kind;
          break;
        case 'b':
          bytes += '\b';
          break;
        case 'f':
          bytes += '\f';
          break;
        case 'n':
          bytes += '\n';
          break;
        case 'r':
          bytes += '\r';
          break;
        case 't':
          bytes += '\t';
          break;
        case 'u': {
          const unsigned unit = Hex4();
          if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
            at_ += 2;
            const unsigned low = Hex4();
            if (low < 0xDC00 || low > 0xDFFF) {
              Fail("a high surrogate without its low one");
            }
            epsxmp::fuzz::AppendUtf8(bytes, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          } else if (unit >= 0xDC80 && unit <= 0xDCFF) {
            bytes += static_cast<char>(unit - 0xDC00);
          } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            Fail("a lone surrogate that escapes no byte");
          } else {
            epsxmp::fuzz::AppendUtf8(bytes, unit);
          }
          break;
        }
        default:
          Fail("not JSON: an unknown escape");
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// --- The schema's shapes, member by member (epsxmp-records.schema.json) ---

const Value* Member(const Value& record, const std::string& key) {
  // A missing key gives null, which the Is... checks below take as a failure, so a lookup can be
  // passed to them directly. The pointer leads into the record and lives no longer than it.
  const auto it = record.members.find(key);
  return it == record.members.end() ? nullptr : &it->second;
}

bool IsInteger(const Value* value, std::uint64_t least, std::uint64_t most) {
  // With at most 19 digits the largest value is 9999999999999999999, below 2^64, so stoull cannot
  // throw for overflow. The sign is refused first because stoull would accept and wrap it.
  if (value == nullptr || value->kind != Value::kNumber || value->text.starts_with('-') ||
      value->text.size() > 19) {
    return false;
  }
  const std::uint64_t n = std::stoull(value->text);
  return n >= least && n <= most;
}
bool IsString(const Value* value) { return value != nullptr && value->kind == Value::kString; }
bool IsBool(const Value* value, bool which) {
  return value != nullptr && value->kind == Value::kBool && value->boolean == which;
}
bool IsDigest(const Value* value) {
  return IsString(value) && value->text.size() == 64 &&
         value->text.find_first_not_of("0123456789abcdef") == std::string::npos;
}
bool IsType(const Value* value) { return IsInteger(value, 1504, 1504) || IsInteger(value, 1580, 1580); }
// Error reasons are non-empty: at least one character.
bool IsReason(const Value* value) { return IsString(value) && !value->text.empty(); }

bool KeysWithin(const Value& record, std::initializer_list<const char*> allowed,
                std::initializer_list<const char*> required) {
  // The shapes are closed: an unknown key fails as surely as a missing required one. Keys in the
  // first list but not the second are optional, and their callers check the type when they are
  // present.
  const std::set<std::string> allow(allowed.begin(), allowed.end());
  for (const auto& [key, member] : record.members) {
    if (!allow.contains(key)) {
      return false;
    }
  }
  return std::all_of(required.begin(), required.end(), [&](const char* key) { return Member(record, key); });
}

constexpr std::uint64_t kMax32 = 0xFFFFFFFF;

// "format" names the kind that "type" stands for.
bool IsFormatOf(const Value& record) {
  // Any type but 1504 is held to "eps" here; the callers run IsType first, which leaves 1580
  // alone.
  const Value* format = Member(record, "format");
  return IsString(format) &&
         format->text == (IsInteger(Member(record, "type"), 1504, 1504) ? "dos-eps" : "eps");
}

bool PacketCommon(const Value& record) {
  // The members both packet kinds share. The two optional ones may be absent, and beginLine may be
  // present only as false, so true has to be expressed by leaving it out.
  return IsString(Member(record, "file")) && IsType(Member(record, "type")) && IsFormatOf(record) &&
         IsInteger(Member(record, "index"), 1, UINT64_MAX) &&
         IsInteger(Member(record, "offset"), 0, kMax32) && IsInteger(Member(record, "length"), 0, kMax32) &&
         IsDigest(Member(record, "sha256")) &&
         (Member(record, "extracted") == nullptr || IsString(Member(record, "extracted"))) &&
         (Member(record, "beginLine") == nullptr || IsBool(Member(record, "beginLine"), false));
}

bool IsRangePacket(const Value& record) {
  // The required "packet" key sets this kind apart from the property packet, which does not allow
  // it.
  return KeysWithin(record,
                    {"file", "type", "format", "index", "offset", "length", "sha256", "extracted",
                     "beginLine", "packet"},
                    {"file", "type", "format", "index", "offset", "length", "sha256", "packet"}) &&
         PacketCommon(record) && IsString(Member(record, "packet"));
}

bool IsPropertyPacket(const Value& record) {
  // Unlike the reason of a failed file, a packet's error may be an empty string, since a parse
  // message can be empty.
  if (!KeysWithin(record,
                  {"file", "type", "format", "index", "offset", "length", "sha256", "extracted", "beginLine",
                   "error", "properties"},
                  {"file", "type", "format", "index", "offset", "length", "sha256", "properties"}) ||
      !PacketCommon(record) || (Member(record, "error") != nullptr && !IsString(Member(record, "error")))) {
    return false;
  }
  // KeysWithin has already required this key, so the pointer is not null.
  const Value* properties = Member(record, "properties");
  return properties->kind == Value::kArray &&
         std::all_of(properties->items.begin(), properties->items.end(), [](const Value& item) {
           return item.kind == Value::kObject &&
                  KeysWithin(item, {"schema", "path", "value"}, {"schema", "path", "value"}) &&
                  IsString(Member(item, "schema")) && IsString(Member(item, "path")) &&
                  IsString(Member(item, "value"));
         });
}

bool IsFileRecord(const Value& record) {
  if (!KeysWithin(record, {"file", "type", "format", "packets", "truncated", "scannedBytes"},
                  {"file", "type", "format", "packets"})) {
    return false;
  }
  // Without "truncated" the record reports a file with no packets, so the count must be 0. With it
  // any count is allowed, and scannedBytes must be there too: neither key may appear alone.
  const bool truncated = Member(record, "truncated") != nullptr;
  return IsString(Member(record, "file")) && IsType(Member(record, "type")) && IsFormatOf(record) &&
         IsInteger(Member(record, "packets"), 0, truncated ? UINT64_MAX : 0) &&
         truncated == (Member(record, "scannedBytes") != nullptr) &&
         (!truncated || (IsBool(Member(record, "truncated"), true) &&
                         IsInteger(Member(record, "scannedBytes"), 0, kMax32)));
}

bool IsFailedFile(const Value& record) {
  // All six keys are required and partial must be true. The error key keeps this from matching a
  // plain file record, and the type keeps it from matching a bare error record.
  return KeysWithin(record, {"file", "type", "format", "error", "partial", "packets"},
                    {"file", "type", "format", "error", "partial", "packets"}) &&
         IsString(Member(record, "file")) && IsType(Member(record, "type")) && IsFormatOf(record) &&
         IsReason(Member(record, "error")) && IsBool(Member(record, "partial"), true) &&
         IsInteger(Member(record, "packets"), 0, UINT64_MAX);
}

bool IsErrorRecord(const Value& record) {
  // Just two keys, with no type.
  return KeysWithin(record, {"file", "error"}, {"file", "error"}) && IsString(Member(record, "file")) &&
         IsReason(Member(record, "error"));
}

// The schema's oneOf: the record is exactly one of its kinds.
void CheckSchema(const Value& record, std::string_view line) {
  Require(record.kind == Value::kObject, "a record is not an object", line);
  const bool kinds[] = {IsRangePacket(record), IsPropertyPacket(record), IsFileRecord(record),
                        IsFailedFile(record), IsErrorRecord(record)};
  // Exactly one, not at least one: a record that fits two kinds would leave a consumer unable to
  // tell which it has.
  Require(std::count(std::begin(kinds), std::end(kinds), true) == 1,
          "a record is not exactly one of the schema's kinds", line);
}

// Each line of the output, read and checked; the records in order.
std::vector<Value> Records(std::string_view out) {
  std::vector<Value> records;
  Require(out.empty() || out.ends_with('\n'), "the records do not end with a line end", out);
  for (std::size_t start = 0; start < out.size();) {
    // The check above guarantees a line end from every start, so the search succeeds. A raw line
    // feed inside a string would cut the record in two, and the parser would refuse the first
    // half.
    const std::size_t end = out.find('\n', start);
    const std::string_view line = out.substr(start, end - start);
    Value record = Parser(line).Document();
    CheckSchema(record, line);
    records.push_back(std::move(record));
    start = end + 1;
  }
  return records;
}

void RequireBytes(const Value& record, const char* key, std::string_view bytes) {
  const Value* member = Member(record, key);
  // The key doubles as the message of the breach. The comparison is byte for byte, with escaped
  // bytes already turned back by the parser.
  Require(member != nullptr && member->text == bytes, key, bytes);
}

// Cuts at the first NUL, as a reader of a C string would see it; without a NUL the whole field
// stays.
std::string CString(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

// The writer's output, kept to be read back.
class CapturedOutput final : public cli::Output {
 public:
  void Out(std::string_view text) override { out.append(text); }
  void Err(std::string_view text) override { err.append(text); }
  std::string out;
  std::string err;
};

}  // namespace

// Writes every kind of record from one input, in a fixed order, then reads the output back by
// position. The order of the writer calls and of the checks on the records must therefore change
// together.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  epsxmp::fuzz::FieldReader input(data, size);
  const std::uint8_t number = input.Byte();
  const std::uint8_t pieces = input.Byte();
  const std::uint8_t flags = input.Byte();
  const std::vector<std::string_view> fields = input.Fields();
  // Fields the input lacks read as empty, so short inputs still drive every record.
  const auto field = [&](std::size_t k) { return k < fields.size() ? fields[k] : std::string_view(); };
  const std::string_view name = field(0);
  // A reason is never empty: the command always says why.
  const std::string reason = field(1).empty() ? std::string("read error") : std::string(field(1));
  const std::string_view extracted = field(2);
  const std::string_view packet = field(3);
  const std::string message = CString(field(4));

  // The property service's leaves are C strings.
  std::vector<std::string> texts;
  for (std::size_t k = 5; k < fields.size(); ++k) {
    texts.push_back(CString(fields[k]));
  }
  std::vector<ThistleProperty> leaves;
  for (std::size_t k = 0; k + 2 < texts.size(); k += 3) {
    // The leaves point into texts, so they are built only once it has stopped growing: a
    // reallocation could move the strings and leave the pointers dangling. Fields that do not fill
    // a triple are dropped, so 7 fields make 2 leaves.
    leaves.push_back({texts[k].c_str(), texts[k + 1].c_str(), texts[k + 2].c_str()});
  }

  std::string digest;
  for (int k = 0; k < 64; ++k) {
    // Sixty-four lower-case hex digits that vary with the input. As 7 is odd the steps reach all
    // sixteen digits; number 0 starts 07e5.
    digest += "0123456789abcdef"[(number + k * 7) & 0xF];
  }
  // The product fills 32 bits evenly: number 255 gives 0xFFFFFFFF, the largest scannedBytes the
  // shape allows.
  const cli::FileFacts file{
      name, static_cast<std::uint16_t>((flags & 1) != 0 ? 1504 : 1580),
      (flags & 2) != 0 ? std::optional<std::uint64_t>(number * 0x01010101ULL) : std::nullopt};
  // The index counts from 1, hence the + 1. The offset stays within 32 bits: 255 * 0x00FFFFFF =
  // 0xFEFFFF01.
  cli::PacketFacts facts{static_cast<std::uint32_t>(number) + 1,
                         epsxmp::refhost::PacketRange{number * 0x00FFFFFFULL, packet.size()},
                         digest,
                         (flags & 4) != 0 ? std::optional<std::string>(extracted) : std::nullopt,
                         (flags & 8) != 0,
                         (flags & 16) == 0};

  CapturedOutput output;
  cli::JsonRecords records(output, cli::TagFilter{});
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size());
  // The writer pulls the packet through this callback in pieces, which may cut a UTF-8 character
  // in two. The string read back must still equal the whole packet.
  records.Packet(file, facts, [&](const cli::PieceVisitor& visit) {
    std::size_t done = 0;
    for (const std::size_t piece : epsxmp::fuzz::PieceSizes(pieces, bytes.size())) {
      visit(bytes.subspan(done, piece));
      done += piece;
    }
  });
  epsxmp::refhost::PacketProperties parsed{
      nullptr, bytes, (flags & 32) != 0 ? THISTLE_NOT_XMP : THISTLE_PARSED, message, leaves, facts.range};
  records.Properties(file, facts, parsed);
  const std::uint32_t packets = (flags & 64) != 0 ? number : 0;
  records.FileScanned(file, packets);
  records.ReadFailed(file, reason, number);
  records.FileFailed(name, reason);

  // The records also go to a file when asked, for the replay that checks them against the
  // schema file itself (records_schema_test.py).
  if (const char* keep = std::getenv("EPSXMP_FUZZ_RECORDS_OUT")) {
    // Appending collects the records of many inputs in one file. It happens before the checks, so
    // output that breaks one is kept too.
    if (std::FILE* out = std::fopen(keep, "ab")) {
      std::fwrite(output.out.data(), 1, output.out.size(), out);
      std::fclose(out);
    }
  }
  const std::vector<Value> read = Records(output.out);
  // A scanned file gets its own record only when it had no packets or was truncated. With 5
  // packets and no scannedBytes there is none, and four records are expected.
  const bool fileRecord = packets == 0 || file.scannedBytes.has_value();
  Require(read.size() == (fileRecord ? 5U : 4U), "the writer wrote another number of records", output.out);
  const Value& range = read[0];
  RequireBytes(range, "file", name);
  RequireBytes(range, "packet", packet);
  RequireBytes(range, "sha256", digest);
  if (facts.extracted) {
    RequireBytes(range, "extracted", extracted);
  }
  // The same lower and upper bound makes this a test for equality.
  Require(IsInteger(Member(range, "length"), packet.size(), packet.size()), "the packet's length",
          output.out);
  // The key must be absent exactly when the packet begins a line.
  Require((Member(range, "beginLine") == nullptr) == facts.beginLine, "beginLine", output.out);
  const Value& properties = read[1];
  RequireBytes(properties, "file", name);
  if (parsed.status != THISTLE_PARSED) {
    RequireBytes(properties, "error", message);
  }
  const Value* items = Member(properties, "properties");
  // The counts are compared before the loop indexes the items by leaf number.
  Require(items->items.size() == leaves.size(), "the record lost properties", output.out);
  for (std::size_t k = 0; k < leaves.size(); ++k) {
    RequireBytes(items->items[k], "schema", leaves[k].schema);
    RequireBytes(items->items[k], "path", leaves[k].path);
    RequireBytes(items->items[k], "value", leaves[k].value);
  }
  // Records 0 and 1 are the packets. The index steps over the optional file record, so the read
  // failure is at 2 or 3 and the file failure directly after it.
  std::size_t next = 2;
  if (fileRecord) {
    RequireBytes(read[next++], "file", name);
  }
  RequireBytes(read[next], "file", name);
  RequireBytes(read[next++], "error", reason);
  RequireBytes(read[next], "file", name);
  RequireBytes(read[next], "error", reason);
  return 0;
}
