// SHA-256 of packet bytes, fed in pieces as they are read from the file: the digest every
// host reports a packet by.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace epsxmp::refhost {

class Sha256 {
 public:
  // How blocks are compressed: the portable code, or the processor's SHA instructions (x86 SHA
  // extensions), which do a block in a tenth of the time.
  enum class Engine { kPortable, kShaExtensions };
  // The SHA instructions where the processor has them, else the portable code.
  static Engine Fastest() noexcept;

  explicit Sha256(Engine engine = Fastest()) noexcept;
  void Update(std::span<const std::uint8_t> bytes) noexcept;
  // The digest as 64 lowercase hex digits; the object is spent afterwards.
  std::string HexDigest() noexcept;

 private:
  void Compress(const std::uint8_t* block) noexcept;

  Engine engine_;
  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> pending_{};
  std::size_t pendingBytes_ = 0;
  std::uint64_t totalBytes_ = 0;
};

}  // namespace epsxmp::refhost
