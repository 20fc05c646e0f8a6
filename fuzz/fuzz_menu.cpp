// Feeds arbitrary bytes to the menu reader as standard input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "slot_menu.h"

namespace {

// What one read of a 10-byte line buffer takes, modelled on the bytes rather
// than on stdio: up to 9 bytes, or through the first line feed. The text ends
// at the first line feed or NUL, since it is compared as a C string.
int model_line(const uint8_t *data, size_t size, size_t *pos, char *text) {
  if (*pos >= size)
    return 0;
  size_t n = 0;
  int ended = 0;
  while (*pos < size && n < 9) {
    char c = static_cast<char>(data[(*pos)++]);
    ++n;
    if (c == '\n' || c == '\0')
      ended = 1;
    if (!ended)
      *text++ = c;
    if (c == '\n')
      break;
  }
  *text = '\0';
  return 1;
}

// The choice the reader must make for these bytes: one more line only after
// an empty first one, then only the whole texts "1" and "2" select a switch.
slot_choice expected_choice(const uint8_t *data, size_t size) {
  char text[10];
  size_t pos = 0;
  if (!model_line(data, size, &pos, text))
    return CHOICE_NONE;
  if (text[0] == '\0' && !model_line(data, size, &pos, text))
    text[0] = '\0';
  if (strcmp(text, "1") == 0)
    return CHOICE_EXTERNAL_SIM;
  if (strcmp(text, "2") == 0)
    return CHOICE_ESIM;
  return CHOICE_NONE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FILE *discard = fopen("/dev/null", "w");
  if (!discard)
    abort();
  char *copy = static_cast<char *>(malloc(size ? size : 1));
  if (!copy)
    return 0;
  if (size)
    memcpy(copy, data, size);
  FILE *in = fmemopen(copy, size, "r");
  if (!in) {
    free(copy);
    return 0;
  }
  slot_choice choice = read_menu_choice(in, discard);
  fclose(in);
  free(copy);

  if (choice != expected_choice(data, size))
    abort();
  return 0;
}
