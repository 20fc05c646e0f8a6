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

// Reads a decimal number of exactly `digits` digits at `*text`.
int read_number(const char **text, int digits, unsigned *value) {
  *value = 0;
  for (int i = 0; i < digits; ++i, ++*text) {
    if (**text < '0' || **text > '9')
      return 0;
    *value = *value * 10 + static_cast<unsigned>(**text - '0');
  }
  return 1;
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

int version_is_newer(const unsigned short offered[4], const char *now) {
  unsigned mine[4] = {0, 0, 0, 0};
  if (!read_number(&now, 4, &mine[0]) || *now++ != '.' || !read_number(&now, 2, &mine[1]) ||
      *now++ != '.' || !read_number(&now, 2, &mine[2]) || *now != '\0')
    return 0;
  for (int i = 0; i < 4; ++i)
    if (offered[i] != mine[i])
      return offered[i] > mine[i];
  return 0;
}

int offered_build_may_replace_this_one(const char *path) {
  unsigned char pins[MAX_SIGNER_PINS][SIGNER_PIN_SIZE];
  size_t count = 0;
  // The build refuses a list it cannot read; should one get past that, no
  // build is taken rather than any build.
  if (!parse_signer_pins(UPDATE_SIGNER_PINS, pins, MAX_SIGNER_PINS, &count))
    return 0;
  if (count == 0)
    return 1;
  unsigned short offered[4];
  return build_is_signed_by(path, pins, count) && read_build_version(path, offered) &&
         version_is_newer(offered, VERSION_NOW);
}
