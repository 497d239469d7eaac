// FIPS 180-4 SHA-256.
#include "sha256.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace epsxmp::refhost {

namespace {

// Indexed by round. The portable code takes one entry per round and the SHA instructions load four
// neighbours at once, so both depend on this order.
constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be from 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
constexpr std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

#if defined(__x86_64__)
// One block with the SHA extensions. The instructions keep the working variables as ABEF and
// CDGH, and take the message four words at a time, with sha256msg1/msg2 extending it.
__attribute__((target("sha,sse4.1"))) void CompressWithShaExtensions(std::array<std::uint32_t, 8>& state,
                                                                     const std::uint8_t* block) noexcept {
  // Reverses the bytes within each 32-bit word, as the message is big-endian and the processor
  // little-endian: bytes 61 62 63 80 become the word 0x61626380.
  const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  const __m128i dcba =
      _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state.data())), 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
  // The instructions want A, B, E, F in one register and C, D, G, H in the other, highest lane
  // first, while state holds a to h in order. The shuffles above reorder each half so that one
  // align and one blend can regroup them.
  __m128i abef = _mm_alignr_epi8(dcba, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, dcba, 0xF0);
  const __m128i abefBefore = abef;
  const __m128i cdghBefore = cdgh;
  __m128i words[4] = {};  // the message words of the last four groups, at group % 4
  for (std::size_t group = 0; group < 16; ++group) {
    __m128i next;
    if (group < 4) {
      next =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * group)), byteSwap);
    } else {
      // Four new words at a time, by the recurrence the portable code spells out. For group 4,
      // msg1 combines words 0 to 4, the align picks words 9 to 12 (seven back from 16 to 19), and
      // msg2 adds the part that depends on the words two back, including the two it has just made.
      next = _mm_sha256msg1_epu32(words[(group - 4) % 4], words[(group - 3) % 4]);
      next = _mm_add_epi32(next, _mm_alignr_epi8(words[(group - 1) % 4], words[(group - 2) % 4], 4));
      next = _mm_sha256msg2_epu32(next, words[(group - 1) % 4]);
    }
    // Overwrites the group from four steps ago, so it must come after msg1 has read that slot.
    words[group % 4] = next;
    __m128i message =
        _mm_add_epi32(next, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kRound[4 * group])));
    // Each instruction does two rounds with the low two words of message, and the shuffle brings
    // the high two down for the second. After two rounds the old ABEF is the new CDGH, so the
    // variables swap roles and are back in their own after four.
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
    message = _mm_shuffle_epi32(message, 0x0E);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
  }
  abef = _mm_add_epi32(abef, abefBefore);
  cdgh = _mm_add_epi32(cdgh, cdghBefore);
  // Undoes the regrouping: the blend gives a to d and the align e to h, in the order Compress and
  // HexDigest expect.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state.data()), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(dchg, feba, 8));
}
#endif

Sha256::Engine AskProcessor() noexcept {
#if defined(__x86_64__)
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  constexpr unsigned kSse41 = 1U << 19;  // leaf 1, ecx
  constexpr unsigned kSha = 1U << 29;    // leaf 7, ebx
  // Both features are needed, since the block function is built for sha and sse4.1. The SSE4.1 bit
  // must be tested before the second query, which overwrites ecx.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & kSse41) != 0 &&
      __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0 && (ebx & kSha) != 0) {
    return Sha256::Engine::kShaExtensions;
  }
#endif
  return Sha256::Engine::kPortable;
}

}  // namespace

Sha256::Engine Sha256::Fastest() noexcept {
  // Asked once: cpuid may trap to the hypervisor, and every packet makes a digest.
  static const Engine fastest = AskProcessor();
  return fastest;
}

// An engine passed explicitly is taken without asking the processor, so kShaExtensions is for
// machines that have the instructions. Builds for other architectures ignore it and use the
// portable code.
Sha256::Sha256(Engine engine) noexcept
    : engine_(engine), state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

// Reads exactly 64 bytes and folds them into state_. Both engines leave the same state, so the
// digest does not depend on the choice.
void Sha256::Compress(const std::uint8_t* block) noexcept {
#if defined(__x86_64__)
  if (engine_ == Engine::kShaExtensions) {
    CompressWithShaExtensions(state_, block);
    return;
  }
#endif
  std::array<std::uint32_t, 64> w{};
  for (std::size_t i = 0; i < 16; ++i) {
    // The casts come before the shifts: a byte would otherwise become a signed int, and one of
    // 0x80 or more shifted by 24 would reach the sign bit.
    w[i] = static_cast<std::uint32_t>(block[4 * i]) << 24 |
           static_cast<std::uint32_t>(block[4 * i + 1]) << 16 |
           static_cast<std::uint32_t>(block[4 * i + 2]) << 8 | static_cast<std::uint32_t>(block[4 * i + 3]);
  }
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state_[0];
  std::uint32_t b = state_[1];
  std::uint32_t c = state_[2];
  std::uint32_t d = state_[3];
  std::uint32_t e = state_[4];
  std::uint32_t f = state_[5];
  std::uint32_t g = state_[6];
  std::uint32_t h = state_[7];
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t t1 =
        h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const std::uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // The order matters: each variable takes its neighbour's value before that neighbour changes,
    // and e needs the old d. All sums wrap modulo 2^32, as the algorithm requires.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

// Between calls pendingBytes_ stays below 64, because a full block is compressed at once. With
// nothing pending, 70 bytes make one block and leave 6.
void Sha256::Update(std::span<const std::uint8_t> bytes) noexcept {
  totalBytes_ += bytes.size();
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), pending_.size() - pendingBytes_);
    std::memcpy(pending_.data() + pendingBytes_, bytes.data(), take);
    pendingBytes_ += take;
    bytes = bytes.subspan(take);
    if (pendingBytes_ == pending_.size()) {
      Compress(pending_.data());
      pendingBytes_ = 0;
    }
  }
}

std::string Sha256::HexDigest() noexcept {
  // Taken before the padding, because Update also counts the padding bytes in totalBytes_.
  const std::uint64_t bits = totalBytes_ * 8;
  const std::uint8_t one = 0x80;
  Update(std::span(&one, 1));
  const std::uint8_t zero = 0;
  // Leaves room for the 8 length bytes. A 3-byte message has 4 bytes pending after the 0x80 and
  // gets 52 zeros; a 60-byte one has 61, so 3 zeros complete that block and 56 more go into a
  // second.
  while (pendingBytes_ != 56) {
    Update(std::span(&zero, 1));
  }
  std::array<std::uint8_t, 8> length{};
  for (int i = 0; i < 8; ++i) {
    length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  }
  // The big-endian length fills the block to 64 bytes, so this call compresses the last block and
  // state_ is final.
  Update(length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (const std::uint32_t word : state_) {
    // Highest four bits first, so the word 0x6a09e667 prints as 6a09e667.
    for (int shift = 28; shift >= 0; shift -= 4) {
      hex += kHex[(word >> shift) & 0xF];
    }
  }
  return hex;
}

}  // namespace epsxmp::refhost
