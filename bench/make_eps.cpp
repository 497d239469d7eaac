// Writes a large EPS file shaped like the ones image tools produce, for the benchmarks: the DSC
// comments, an XMP packet near the start in the block that XMP writers place after the setup,
// then one image whose data fills the file, then the trailer and "%%EOF". Optionally behind a
// DOS EPS binary header, with a small TIFF preview after the PostScript.
//
// Usage: make_eps SHAPE SIZE OUT [--dos] [--seed N]
//   SHAPE  hex          image data as hex lines of 64 to 80 characters (readhexstring)
//          binary-long  binary image data with a line break every 32 KiB or so
//          binary-none  binary image data without a single CR or LF
// SIZE  MiB, or KiB with a K behind the number (300K): the file is exactly that long. The same
//       arguments always give the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  std::uint64_t Next() {  // xorshift64*
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }
  std::uint32_t Below(std::uint32_t bound) { return static_cast<std::uint32_t>((Next() >> 32) % bound); }

 private:
  std::uint64_t state_;
};

enum class Shape { kHex, kBinaryLong, kBinaryNone };

std::string Prolog(Shape shape, std::uint64_t dataBytes) {
  // XMP writers leave room for edits in place: lines of spaces before the end line.
  std::string padding;
  for (int i = 0; i < 20; ++i) {
    padding += std::string(100, ' ') + "\n";
  }
  const std::string packet =
      "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
      "<x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='bench'>\n"
      " <rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
      "  <rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>\n"
      "   <dc:format>application/postscript</dc:format>\n"
      "   <dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Generated image</rdf:li></rdf:Alt></dc:title>\n"
      "  </rdf:Description>\n"
      " </rdf:RDF>\n"
      "</x:xmpmeta>\n" +
      padding + "<?xpacket end='w'?>";
  std::string text =
      "%!PS-Adobe-3.0 EPSF-3.0\n"
      "%%Creator: epsxmp bench/make_eps\n"
      "%%Title: (generated image)\n"
      "%%BoundingBox: 0 0 4096 4096\n"
      "%%LanguageLevel: 2\n"
      "%%Pages: 1\n"
      "%%EndComments\n"
      "%%BeginProlog\n"
      "/picstr 3072 string def\n"
      "%%EndProlog\n"
      "%%BeginSetup\n"
      "%begin_xml_code\n"
      "/pdfmark where {pop true} {false} ifelse\n"
      "%begin_xml_packet: " +
      std::to_string(packet.size()) + "\n" + packet +
      "\n"
      "% &&end XMP packet marker&&\n"
      "%end_xml_code\n"
      "%%EndSetup\n"
      "%%Page: 1 1\n"
      "gsave 4096 4096 scale\n";
  if (shape == Shape::kHex) {
    text += "1024 1024 8 [1024 0 0 -1024 0 1024] {currentfile picstr readhexstring pop} false 3 colorimage\n";
  } else {
    text += "%%BeginData: " + std::to_string(dataBytes) +
            " Binary Bytes\n"
            "1024 1024 8 [1024 0 0 -1024 0 1024] {currentfile picstr readstring pop} false 3 colorimage\n";
  }
  return text;
}

std::string Trailer(Shape shape) {
  return std::string(shape == Shape::kHex ? "" : "\n%%EndData") + "\ngrestore showpage\n%%Trailer\n%%EOF\n";
}

// Image data of exactly bytes bytes.
void WriteData(std::FILE* out, Shape shape, std::uint64_t bytes, Random& random) {
  static const char kHexDigits[] = "0123456789abcdef";
  const bool hex = shape == Shape::kHex;
  auto lineLength = [&] { return hex ? 64 + random.Below(17) : 24 * 1024 + random.Below(16 * 1024); };
  std::vector<char> block(1 << 20);
  std::size_t used = 0;
  std::uint32_t lineLeft = lineLength();
  std::uint64_t bits = 0;
  int bitsLeft = 0;
  const int bitsPerByte = hex ? 4 : 8;
  for (std::uint64_t written = 0; written < bytes; ++written) {
    char byte = 0;
    if (shape != Shape::kBinaryNone && lineLeft-- == 0) {
      byte = '\n';
      lineLeft = lineLength();
    } else {
      if (bitsLeft == 0) {
        bits = random.Next();
        bitsLeft = 64;
      }
      const auto value = static_cast<unsigned>(bits & ((1U << bitsPerByte) - 1));
      bits >>= bitsPerByte;
      bitsLeft -= bitsPerByte;
      byte = hex ? kHexDigits[value] : static_cast<char>(value);
      if (!hex && (byte == '\r' || byte == '\n')) {
        byte = static_cast<char>(byte + 1);  // no line breaks but the ones placed above
      }
    }
    block[used++] = byte;
    if (used == block.size()) {
      std::fwrite(block.data(), 1, used, out);
      used = 0;
    }
  }
  std::fwrite(block.data(), 1, used, out);
}

void PutLe32(std::string& to, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    to.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s hex|binary-long|binary-none MIB|KIBK OUT [--dos] [--seed N]\n", argv[0]);
    return 2;
  }
  const std::string shapeName = argv[1];
  Shape shape = Shape::kHex;
  if (shapeName == "binary-long") {
    shape = Shape::kBinaryLong;
  } else if (shapeName == "binary-none") {
    shape = Shape::kBinaryNone;
  } else if (shapeName != "hex") {
    std::fprintf(stderr, "make_eps: unknown shape %s\n", argv[1]);
    return 2;
  }
  char* unit = nullptr;
  const std::uint64_t count = std::strtoull(argv[2], &unit, 10);
  const std::uint64_t total = *unit == 'K' ? count << 10 : count << 20;
  bool dos = false;
  std::uint64_t seed = 1;
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dos") == 0) {
      dos = true;
    } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "make_eps: unknown argument %s\n", argv[i]);
      return 2;
    }
  }

  constexpr std::uint32_t kHeaderBytes = 30;
  constexpr std::uint32_t kPreviewBytes = 8192;
  const std::uint64_t frame = dos ? kHeaderBytes + kPreviewBytes : 0;
  // The prolog names the data's length, so size it with a placeholder of the same width first.
  const std::uint64_t fixed = Prolog(shape, total).size() + Trailer(shape).size() + frame;
  if (total < fixed + 1024 || (dos && total - frame > 0xFFFFFFFFULL)) {
    std::fprintf(stderr, "make_eps: %s does not fit this shape\n", argv[2]);
    return 2;
  }
  std::uint64_t dataBytes = total - fixed;
  std::string prolog = Prolog(shape, dataBytes);
  dataBytes = total - (prolog.size() + Trailer(shape).size() + frame);
  prolog = Prolog(shape, dataBytes);
  const std::uint64_t psBytes = prolog.size() + dataBytes + Trailer(shape).size();

  std::FILE* out = std::fopen(argv[3], "wb");
  if (out == nullptr) {
    std::perror(argv[3]);
    return 1;
  }
  if (dos) {
    std::string header = "\xC5\xD0\xD3\xC6";
    PutLe32(header, kHeaderBytes);
    PutLe32(header, static_cast<std::uint32_t>(psBytes));
    PutLe32(header, 0);  // no Windows Metafile preview
    PutLe32(header, 0);
    PutLe32(header, static_cast<std::uint32_t>(kHeaderBytes + psBytes));
    PutLe32(header, kPreviewBytes);
    header += "\xFF\xFF";  // checksum: none
    std::fwrite(header.data(), 1, header.size(), out);
  }
  Random random(seed);
  std::fwrite(prolog.data(), 1, prolog.size(), out);
  WriteData(out, shape, dataBytes, random);
  const std::string trailer = Trailer(shape);
  std::fwrite(trailer.data(), 1, trailer.size(), out);
  if (dos) {
    std::string preview("II*\0", 4);
    preview.resize(kPreviewBytes, '\0');
    std::fwrite(preview.data(), 1, preview.size(), out);
  }
  if (std::fclose(out) != 0) {
    std::perror(argv[3]);
    return 1;
  }
  return 0;
}
