// The publisher's signature on a build of the program.
#pragma once

#include <cstddef>

/// The size of a SHA-256 digest: the one this check takes, and the one of
/// every pin and digest the program holds (here, on the lowest floor, so
/// that the build's settings and the core share it).
enum { SHA256_SIZE = 32 };

/// 1 when `signature` is an RSA PKCS#1 v1.5 signature of the SHA-256
/// `digest` made with the private half of the key whose DER
/// SubjectPublicKeyInfo is the `key_info_size` bytes at `key_info`; 0 for
/// any other key type and on any failure. Only the arithmetic: which key
/// may sign, and what the digest covers, is the caller's to decide.
int signature_verifies(const unsigned char *key_info, size_t key_info_size, const unsigned char digest[SHA256_SIZE],
                       const unsigned char *signature, size_t signature_size);
