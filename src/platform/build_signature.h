// The publisher's signature on a build of the program.
#pragma once

#include <cstddef>

/// 1 when `signature` is an RSA PKCS#1 v1.5 signature of the SHA-256
/// `digest` made with the private half of the key whose DER
/// SubjectPublicKeyInfo is the `key_info_size` bytes at `key_info`; 0 for
/// any other key type and on any failure. Only the arithmetic: which key
/// may sign, and what the digest covers, is the caller's to decide.
int signature_verifies(const unsigned char *key_info, size_t key_info_size, const unsigned char digest[32],
                       const unsigned char *signature, size_t signature_size);
