#include "device_link/adb_connection.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "device_link/device_tool.h"
#include "front_end.h"
#include "platform/process.h"

device_state device_state_of_line(const char *line) {
  const char *tab = strrchr(line, '\t');
  if (!tab)
    return STATE_NONE;
  const char *state = tab + 1;
  if (strcmp(state, "device") == 0)
    return STATE_DEVICE;
  if (strcmp(state, "offline") == 0)
    return STATE_OFFLINE;
  if (strcmp(state, "unauthorized") == 0)
    return STATE_UNAUTHORIZED;
  return STATE_NONE;
}

int serial_is_not_usb(const char *serial) {
  const char *digits = nullptr;
  if (strncmp(serial, "emulator-", 9) == 0) {
    digits = serial + 9;
  } else {
    const char *colon = strrchr(serial, ':');
    if (!colon || colon == serial)
      return 0;
    digits = colon + 1;
  }
  return *digits && strspn(digits, "0123456789") == strlen(digits);
}

namespace {

// Appends `serial` to `list` (room `size`), after "、" when the list holds
// one already, with every byte that might upset the console shown as "?".
// A serial that does not fit is left out.
void add_serial(char *list, size_t size, const char *serial) {
  const char SEPARATOR[] = "、";
  size_t used = strlen(list);
  size_t extra = (used ? sizeof SEPARATOR - 1 : 0) + strlen(serial);
  if (used + extra >= size)
    return;
  if (used)
    strcat(list, SEPARATOR);
  char *at = list + strlen(list);
  for (const char *c = serial; *c; ++c)
    *at++ = isalnum(static_cast<unsigned char>(*c)) || strchr("._:-", *c) ? *c : '?';
  *at = '\0';
}

}  // namespace

device_state scan_device_listing(const char *text, size_t size, device_listing *out) {
  device_listing ignored;
  if (!out)
    out = &ignored;
  out->address = ONLY_DEVICE;
  out->serials[0] = '\0';
  char all[sizeof out->serials] = "";
  char line[256];
  int count = 0;
  int devices = 0;
  int usb_devices = 0;
  device_state first = STATE_NONE;
  device_state usb = STATE_NONE;
  size_t at = 0;
  while (at < size) {
    // One read of a 256-byte line buffer: up to 255 bytes, up to and with
    // the first line feed.
    size_t n = 0;
    while (at < size && n < sizeof line - 1) {
      line[n++] = text[at];
      if (text[at++] == '\n')
        break;
    }
    line[n] = '\0';
    ++count;
    line[strcspn(line, "\r\n")] = '\0';
    if (count == 1 || !strchr(line, '\t'))
      continue;
    device_state state = device_state_of_line(line);
    if (++devices == 1)
      first = state;
    *strchr(line, '\t') = '\0';
    add_serial(all, sizeof all, line);
    // The tool's server connects by itself to an emulator whose port is on
    // loopback (phone games bring one), so a device on USB is often listed
    // beside one.
    if (!serial_is_not_usb(line)) {
      usb = ++usb_devices == 1 ? state : STATE_NONE;
      add_serial(out->serials, sizeof out->serials, line);
    }
  }
  if (devices <= 1)
    return first;
  if (usb_devices == 1) {
    out->address = USB_DEVICE;
    return usb;
  }
  // With more than one device attached, in whatever state, the device tool
  // refuses every shell command that does not name one.
  if (usb_devices == 0)
    strcpy(out->serials, all);
  return STATE_SEVERAL_DEVICES;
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
  if (state == STATE_SEVERAL_DEVICES) {
    write_line("[错误]检测到多台ADB设备，请只连接一台设备");
    char named[256];
    if (found.serials[0] && fits(snprintf(named, sizeof named, "已连接的设备：%s", found.serials), sizeof named))
      write_line(named);
    return 0;
  }
  write_line("[错误]ADB未检测到设备");
  write_line("请确认设备已通过USB连接电脑并开机");
  return 0;
}

device_address checked_device_address(void) {
  return checked;
}
