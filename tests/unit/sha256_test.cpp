// The core's own SHA-256, which the Authenticode digest of an offered build
// rests on, against FIPS 180-4's examples, fed whole and in uneven pieces
// that cross the 64-byte blocks and the padding's edge.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "provisioning/sha256.h"

namespace {

std::string hex(const unsigned char digest[SHA256_SIZE]) {
  std::string out;
  char byte[3];
  for (int i = 0; i < SHA256_SIZE; ++i) {
    snprintf(byte, sizeof byte, "%02x", digest[i]);
    out += byte;
  }
  return out;
}

std::string sha256_in_pieces(const std::string &text, size_t piece) {
  sha256_state s;
  sha256_begin(&s);
  for (size_t at = 0; at < text.size(); at += piece)
    sha256_add(&s, reinterpret_cast<const unsigned char *>(text.data()) + at,
               text.size() - at < piece ? text.size() - at : piece);
  unsigned char digest[SHA256_SIZE];
  sha256_end(&s, digest);
  return hex(digest);
}

TEST(Sha256, MatchesTheStandardsExamplesWholeAndInPieces) {
  const struct {
    std::string text;
    const char *digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto &c : cases) {
    unsigned char digest[SHA256_SIZE];
    sha256_of(reinterpret_cast<const unsigned char *>(c.text.data()), c.text.size(), digest);
    EXPECT_EQ(hex(digest), c.digest) << c.text.size() << " bytes whole";
    for (size_t piece : {1, 7, 63, 64, 65})
      EXPECT_EQ(sha256_in_pieces(c.text, piece), c.digest) << c.text.size() << " bytes in pieces of " << piece;
  }
}

}  // namespace
