// SHA-256 over bytes in memory, fed in pieces. The platform's own hash
// (platform/file_hash.h) reads whole files only; the check of an offered
// build hashes parts of a file and parts of its signature, and stays free
// of platform calls so that it can be fuzzed and run under the sanitizers.
#pragma once

#include <cstddef>
#include <cstdint>

struct sha256_state {
  uint32_t h[8];
  uint64_t length;
  unsigned char block[64];
  size_t used;
};

void sha256_begin(sha256_state *s);
void sha256_add(sha256_state *s, const unsigned char *data, size_t size);
void sha256_end(sha256_state *s, unsigned char digest[32]);

/// The SHA-256 of the `size` bytes at `data`.
void sha256_of(const unsigned char *data, size_t size, unsigned char digest[32]);
