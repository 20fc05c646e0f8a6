#include "provisioning/update_signers.h"

#include "build_settings.h"
#include "platform/build_signature.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

}  // namespace

int parse_signer_pins(const char *text, unsigned char pins[][SIGNER_PIN_SIZE], size_t max,
                      size_t *count) {
  *count = 0;
  if (*text == '\0')
    return 1;
  for (;;) {
    if (*count == max)
      return 0;
    unsigned char *pin = pins[*count];
    for (int i = 0; i < 2 * SIGNER_PIN_SIZE; ++i) {
      int digit = hex_digit(text[i]);
      if (digit < 0)
        return 0;
      if (i % 2 == 0)
        pin[i / 2] = static_cast<unsigned char>(digit << 4);
      else
        pin[i / 2] = static_cast<unsigned char>(pin[i / 2] | digit);
    }
    ++*count;
    text += 2 * SIGNER_PIN_SIZE;
    if (*text == '\0')
      return 1;
    if (*text != ';')
      return 0;
    ++text;
  }
}

int offered_build_has_pinned_signer(const char *path) {
  unsigned char pins[MAX_SIGNER_PINS][SIGNER_PIN_SIZE];
  size_t count = 0;
  // The build refuses a list it cannot read; should one get past that, no
  // build is taken rather than any build.
  if (!parse_signer_pins(UPDATE_SIGNER_PINS, pins, MAX_SIGNER_PINS, &count))
    return 0;
  if (count == 0)
    return 1;
  return build_is_signed_by(path, pins, count);
}
