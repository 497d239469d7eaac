// SHA-256 of packet bytes, fed in pieces as they are read from the file.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace epsxmp::cli {

class Sha256 {
 public:
  Sha256() noexcept;
  void Update(std::span<const std::uint8_t> bytes) noexcept;
  // The digest as 64 lowercase hex digits; the object is spent afterwards.
  std::string HexDigest() noexcept;

 private:
  void Compress(const std::uint8_t* block) noexcept;

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> pending_{};
  std::size_t pendingBytes_ = 0;
  std::uint64_t totalBytes_ = 0;
};

}  // namespace epsxmp::cli
