#include "packet_view.hpp"

namespace epsxmp::cli {

std::string PacketHeaderLine(const PacketHeader& header) {
  std::string line = ShownName(header.file);
  line += ": packet " + std::to_string(header.index) + ": offset " + std::to_string(header.offset) +
          ", length " + std::to_string(header.length) + ", sha256 ";
  line += header.sha256.substr(0, kDigestPrefix);
  if (!header.kind.empty()) {
    line.append(", ").append(header.kind);
  }
  if (header.extractedTo) {
    line += ", extracted to " + ShownText(*header.extractedTo);
  } else if (header.extractFailed) {
    line += ", not extracted";
  }
  // Last, since a value may hold anything, commas included.
  if (header.headline) {
    line += ", " + *header.headline;
  }
  if (!header.beginLine) {
    line += "; no begin line: the range starts at offset 0";
  }
  line += '\n';
  return line;
}

void PacketTextWriter::Release() {
  out_ += blanks_;
  blanks_.clear();
  out_ += line_;
  line_.clear();
  lineReleased_ = true;
}

void PacketTextWriter::EndLine() {
  if (lineReleased_ || lineHasText_) {
    // Text follows it, so neither the line nor the blanks before it are the padding.
    Release();
    out_ += '\n';
  } else {
    blanks_ += line_;
    blanks_ += '\n';
    line_.clear();
    if (blanks_.size() > kHeldPadding) {
      out_ += blanks_;
      blanks_.clear();
    }
  }
  lineHasText_ = false;
  lineReleased_ = false;
}

void PacketTextWriter::Feed(std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) {
    if (afterCr_) {
      afterCr_ = false;
      if (byte == '\n') {
        continue;  // the LF of a CR LF pair: the line has ended already
      }
    }
    if (byte == '\r' || byte == '\n') {
      EndCharacter();
      EndLine();
      afterCr_ = byte == '\r';
    } else if (lineReleased_) {
      Emit(byte, out_);
    } else if (byte == ' ' || byte == '\t') {
      EndCharacter();
      line_ += static_cast<char>(byte);
      if (!lineHasText_ && blanks_.size() + line_.size() > kHeldPadding) {
        Release();
      }
    } else {
      lineHasText_ = true;
      Emit(byte, line_);
      if (line_.size() > kEndLineBytes) {
        Release();  // longer than any end wrapper line: not the last line
      }
    }
  }
  if (!out_.empty()) {
    write_(out_);
    out_.clear();
  }
}

void PacketTextWriter::Finish() {
  EndCharacter();
  if (lineReleased_ || lineHasText_) {
    blanks_.clear();  // the padding before the end wrapper
    Release();
    out_ += '\n';
  }
  // Otherwise the packet ends in blanks or a line end: nothing more to show.
  blanks_.clear();
  line_.clear();
  lineHasText_ = false;
  lineReleased_ = false;
  if (!out_.empty()) {
    write_(out_);
    out_.clear();
  }
}

std::string PacketText(std::span<const std::uint8_t> packet) {
  std::string text;
  PacketTextWriter writer([&](std::string_view piece) { text.append(piece); });
  writer.Feed(packet);
  writer.Finish();
  return text;
}

}  // namespace epsxmp::cli
