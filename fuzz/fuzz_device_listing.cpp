// Feeds arbitrary bytes to the device listing reader as if the device tool
// had written them on its standard output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "device_link/adb_connection.h"

namespace {

// A recognised state can only come from a tab followed by that word, and
// several devices only from two tabs, so a verdict the bytes cannot hold
// means the reader invented it.
size_t count_of(const uint8_t *data, size_t size, const char *text) {
  size_t n = strlen(text);
  size_t count = 0;
  for (size_t i = 0; i + n <= size; ++i)
    if (memcmp(data + i, text, n) == 0)
      ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  device_listing found;
  device_state state = scan_device_listing(reinterpret_cast<const char *>(data), size, &found);

  static const char *const WORDS[] = {nullptr, "\tdevice", "\toffline", "\tunauthorized"};
  if (state < STATE_NONE || state > STATE_SEVERAL_DEVICES)
    abort();
  if (state == STATE_SEVERAL_DEVICES) {
    if (count_of(data, size, "\t") < 2)
      abort();
  } else if (state != STATE_NONE && count_of(data, size, WORDS[state]) == 0) {
    abort();
  }
  // The USB device is told apart only among two device lines or more; the
  // serials shown are a text that ends inside its buffer.
  if (found.address == USB_DEVICE && count_of(data, size, "\t") < 2)
    abort();
  if (!memchr(found.serials, '\0', sizeof found.serials))
    abort();
  return 0;
}
