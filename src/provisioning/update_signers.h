// Which publishers' builds the self-update takes.
#pragma once

#include <cstddef>

/// SHA-256 of a signer's public key (its DER SubjectPublicKeyInfo).
enum { SIGNER_PIN_SIZE = 32 };
/// Enough for a key in use and the one replacing it, with room to spare.
enum { MAX_SIGNER_PINS = 8 };

/// Reads a ';'-separated list of pins into `pins`, `count` set to how many.
/// Returns 0 for an item that is not exactly 64 hex digits (an empty item
/// too), or more than `max` items; the empty text is a valid, empty list.
int parse_signer_pins(const char *text, unsigned char pins[][SIGNER_PIN_SIZE], size_t max,
                      size_t *count);

/// 1 when the offered build in `path` may be handed over as far as its
/// publisher goes: always when this program pins no signer; otherwise only
/// when the platform accepts the file's signature and its signer is pinned.
int offered_build_has_pinned_signer(const char *path);
