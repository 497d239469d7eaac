// The hosts' SHA-256, both engines, against the FIPS 180-4 examples and against each other on
// every length around the block and padding edges, fed whole and in uneven pieces.
#include "refhost/hostlib/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace epsxmp::refhost {
namespace {

// Checks two things: four fixed texts must give their published digests, and each engine must
// match the portable one on lengths 0 to 299. EnginesHere supplies the engines to loop over,
// adding the SHA extensions only when Fastest picks them, so the tests still run on a processor
// without them. Digest then hashes a text in pieces of a chosen size.
std::vector<Sha256::Engine> EnginesHere() {
  std::vector<Sha256::Engine> engines{Sha256::Engine::kPortable};
  if (Sha256::Fastest() == Sha256::Engine::kShaExtensions) {
    engines.push_back(Sha256::Engine::kShaExtensions);
  }
  return engines;
}

std::string Digest(Sha256::Engine engine, const std::string& text, std::size_t piece) {
  Sha256 digest(engine);
  // piece must not be 0, or the loop never ends. substr shortens the last piece, and an empty text
  // makes no Update call.
  for (std::size_t at = 0; at < text.size(); at += piece) {
    const std::string part = text.substr(at, piece);
    digest.Update(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
  }
  return digest.HexDigest();
}

TEST(Sha256, KnownDigestsWithEveryEngine) {
  struct Case {
    std::string text;
    const char* digest;
  };
  const std::vector<Case> cases{
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Sha256::Engine engine : EnginesHere()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(static_cast<int>(engine));
      EXPECT_EQ(Digest(engine, c.text, c.text.size() + 1), c.digest);
      // Pieces of 7 straddle the 64-byte block: nine reach byte 63, the tenth crosses.
      EXPECT_EQ(Digest(engine, c.text, 7), c.digest);
    }
  }
}

TEST(Sha256, EnginesAgreeOnEveryLengthAroundTheBlockEdges) {
  std::string text;
  for (std::size_t length = 0; length < 300; ++length) {
    const std::string expected = Digest(Sha256::Engine::kPortable, text, 64);
    for (const Sha256::Engine engine : EnginesHere()) {
      EXPECT_EQ(Digest(engine, text, 13), expected) << length << " bytes";
    }
    // Appended last, so text holds exactly length bytes at the top of each pass.
    text.push_back(static_cast<char>(length * 131 + 7));
  }
}

}  // namespace
}  // namespace epsxmp::refhost
