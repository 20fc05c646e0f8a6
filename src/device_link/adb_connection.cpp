#include "device_link/adb_connection.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "device_link/device_tool.h"
#include "build_settings.h"
#include "front_end.h"
#include "platform/process.h"

namespace {

// The next line of `text` from `*at`, read whole however long, without its
// line feed and cut at its first carriage return (or a NUL, which no text
// of the tool's holds).
int next_line(const char *text, size_t size, size_t *at, const char **line, size_t *length) {
  if (*at >= size)
    return 0;
  const char *start = text + *at;
  const void *feed = memchr(start, '\n', size - *at);
  size_t whole = feed ? static_cast<size_t>(static_cast<const char *>(feed) - start) : size - *at;
  *at += whole + (feed ? 1 : 0);
  size_t n = 0;
  while (n < whole && start[n] != '\r' && start[n] != '\0')
    ++n;
  *line = start;
  *length = n;
  return 1;
}

device_state state_of(const char *line, size_t n) {
  size_t tab = n;
  while (tab > 0 && line[tab - 1] != '\t')
    --tab;
  if (tab == 0)
    return STATE_NONE;
  const char *state = line + tab;
  size_t length = n - tab;
  static const struct {
    const char *word;
    device_state state;
  } WORDS[] = {{"device", STATE_DEVICE}, {"offline", STATE_OFFLINE}, {"unauthorized", STATE_UNAUTHORIZED}};
  for (const auto &w : WORDS)
    if (length == strlen(w.word) && memcmp(state, w.word, length) == 0)
      return w.state;
  return STATE_NONE;
}

int all_digits(const char *text, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!isdigit(static_cast<unsigned char>(text[i])))
      return 0;
  return n > 0;
}

int holds(const char *text, size_t n, const char *word) {
  size_t w = strlen(word);
  for (size_t i = 0; i + w <= n; ++i)
    if (memcmp(text + i, word, w) == 0)
      return 1;
  return 0;
}

// "host:port" as the tool names a device it reaches over the network (adb
// connect, or its own scan of loopback ports). A host made of digits alone,
// such as "0123" in "0123:4567", is no address anyone connects to, so that
// serial is a USB device's.
int is_network_serial(const char *serial, size_t n) {
  size_t colon = n;
  while (colon > 0 && serial[colon - 1] != ':')
    --colon;
  if (colon < 2)
    return 0;
  size_t host = colon - 1;  // the host's length
  size_t port = n - colon;
  if (port > 5 || !all_digits(serial + colon, port))
    return 0;
  if (serial[0] == '[')
    return host >= 3 && serial[host - 1] == ']';
  int more_than_digits = 0;
  for (size_t i = 0; i < host; ++i) {
    unsigned char c = static_cast<unsigned char>(serial[i]);
    if (!isalnum(c) && c != '.' && c != '-')
      return 0;
    if (!isdigit(c))
      more_than_digits = 1;
  }
  return more_than_digits;
}

int is_usb_serial(const char *serial, size_t n, const char *accepted) {
  if (*accepted && n == strlen(accepted) && memcmp(serial, accepted, n) == 0)
    return 1;
  if (n > 9 && memcmp(serial, "emulator-", 9) == 0 && all_digits(serial + 9, n - 9))
    return 0;
  // Wireless debugging: the tool names a device it found through mDNS by
  // its service instance.
  if (holds(serial, n, "._adb-tls-connect._tcp") || holds(serial, n, "._adb._tcp"))
    return 0;
  return !is_network_serial(serial, n);
}

// The serial of a device line: the text before its first tab; 0 for a line
// that is no device line.
int serial_of(const char *line, size_t n, size_t *serial_length) {
  const void *tab = memchr(line, '\t', n);
  if (!tab)
    return 0;
  *serial_length = static_cast<size_t>(static_cast<const char *>(tab) - line);
  return 1;
}

// How much of one serial is shown, and the room kept for "等共N台".
const size_t SHOWN_SERIAL = 40;
const size_t COUNT_ROOM = 32;

// Joins into `list` (room `size`) the serials of the `count` device lines
// that are USB devices (`usb` 1) or not (`usb` 0), with every byte that might
// upset the console shown as "?" and a long serial shortened. When the room
// runs out, the number of them all ends the list instead.
void join_serials(const char *text, size_t text_size, int usb, int count, char *list, size_t size) {
  const char SEPARATOR[] = "、";
  size_t used = 0;
  int named = 0;
  size_t at = 0;
  const char *line;
  size_t n;
  int header = 1;
  list[0] = '\0';
  while (next_line(text, text_size, &at, &line, &n)) {
    size_t length;
    if (header || !serial_of(line, n, &length)) {
      header = 0;
      continue;
    }
    if (is_usb_serial(line, length, LOOPBACK_TEST_DEVICE) != usb)
      continue;
    char shown[SHOWN_SERIAL + 1];
    size_t take = length <= SHOWN_SERIAL ? length : SHOWN_SERIAL - 3;
    for (size_t i = 0; i < take; ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      shown[i] = isalnum(c) || strchr("._:-", c) ? static_cast<char>(c) : '?';
    }
    shown[take] = '\0';
    if (take < length)
      strcat(shown, "...");
    size_t need = (named ? sizeof SEPARATOR - 1 : 0) + strlen(shown);
    size_t keep = named + 1 < count ? COUNT_ROOM : 0;
    if (used + need + keep >= size)
      break;
    if (named)
      strcat(list + used, SEPARATOR);
    strcat(list + used, shown);
    used += need;
    ++named;
  }
  if (named < count)
    snprintf(list + used, size - used, "等共%d台", count);
}

}  // namespace

device_state device_state_of_line(const char *line) {
  return state_of(line, strlen(line));
}

int serial_is_usb(const char *serial, const char *accepted) {
  return is_usb_serial(serial, strlen(serial), accepted);
}

device_state scan_device_listing(const char *text, size_t size, device_listing *out) {
  device_listing ignored;
  if (!out)
    out = &ignored;
  out->address = ONLY_DEVICE;
  out->serials[0] = '\0';
  int devices = 0;
  int usb_devices = 0;
  device_state usb = STATE_NONE;
  size_t at = 0;
  const char *line;
  size_t n;
  int header = 1;
  while (next_line(text, size, &at, &line, &n)) {
    size_t length;
    if (header || !serial_of(line, n, &length)) {
      header = 0;
      continue;
    }
    ++devices;
    // An emulator or a network device is never the device this program is
    // for: the tool's server connects by itself to an emulator whose port is
    // on loopback (phone games bring one), and the switch writes under /etc
    // and reboots whatever it reaches.
    if (is_usb_serial(line, length, LOOPBACK_TEST_DEVICE) && ++usb_devices == 1)
      usb = state_of(line, n);
  }
  if (usb_devices == 1) {
    out->address = devices > 1 ? USB_DEVICE : ONLY_DEVICE;
    return usb;
  }
  if (devices == 0)
    return STATE_NONE;
  // Name them: the USB devices in the way, since with more than one the
  // device tool refuses every shell command that names none; or the
  // devices listed instead of one on USB, so that the user sees why.
  int several = usb_devices > 1;
  join_serials(text, size, several, several ? usb_devices : devices, out->serials, sizeof out->serials);
  return several ? STATE_SEVERAL_DEVICES : STATE_NONE;
}

namespace {

// Whether this run has started the device tool's server, in a tree of its own
// that outlives the program, as the tool's server must; a server that a
// listing started would end with the listing's tree.
int server_started = 0;

device_address checked = ONLY_DEVICE;

void start_server(void) {
  const char *line = start_server_command(THIS_HOST);
  if (!line || server_started)
    return;
  // Whether it started is the listing's to find out.
  server_started = run_lasting_command(line, DEVICE_TOOL_SECONDS, nullptr) == COMMAND_ENDED;
  set_window_title();
}

}  // namespace

int check_adb_connection(void) {
  write_line("正在检测 ADB 连接状态......");
  start_server();

  // A listing far longer than any real one is cut here; what it holds past
  // this is read and dropped, so that the tool never waits on a full pipe.
  static char listing[64 * 1024];
  size_t length = 0;
  command_end end = read_bounded_command(listing_command(THIS_HOST), DEVICE_TOOL_SECONDS, listing,
                                         sizeof listing, &length);
  if (end == COMMAND_NOT_STARTED) {
    write_line("无法执行ADB命令");
    return 0;
  }
  if (end != COMMAND_ENDED) {
    // A hung listing is known on Windows (after standby, or with a device
    // half off the USB), and then its server answers nothing either: stop
    // it, so that the next check starts a fresh one.
    write_line("[错误]ADB命令无响应");
    write_line("请确认设备已通过USB连接电脑并开机");
    run_bounded_command(stop_server_command(THIS_HOST), DEVICE_TOOL_SECONDS, nullptr);
    server_started = 0;
    set_window_title();
    return 0;
  }
  device_listing found;
  device_state state = scan_device_listing(listing, length, &found);
  set_window_title();

  if (state == STATE_DEVICE) {
    checked = found.address;
    write_line("[成功]ADB已连接设备");
    return 1;
  }
  char named[sizeof found.serials + 64];
  if (state == STATE_SEVERAL_DEVICES) {
    write_line("[错误]检测到多台ADB设备，请只连接一台设备");
    if (fits(snprintf(named, sizeof named, "已连接的设备：%s", found.serials), sizeof named))
      write_line(named);
    return 0;
  }
  write_line("[错误]ADB未检测到设备");
  write_line("请确认设备已通过USB连接电脑并开机");
  if (found.serials[0] &&
      fits(snprintf(named, sizeof named, "列出的模拟器或网络设备不会被切换：%s", found.serials), sizeof named))
    write_line(named);
  return 0;
}

device_address checked_device_address(void) {
  return checked;
}
