#include "device_link/adb_connection.h"

#include <cstring>

#include "front_end.h"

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

device_state scan_device_listing(FILE *listing) {
  char line[256];
  int count = 0;
  int devices = 0;
  device_state state = STATE_NONE;
  while (fgets(line, sizeof line, listing)) {
    ++count;
    line[strcspn(line, "\r\n")] = '\0';
    if (count == 1 || !strchr(line, '\t'))
      continue;
    // With more than one device attached, in whatever state, the device tool
    // refuses every shell command that does not name one.
    state = ++devices == 1 ? device_state_of_line(line) : STATE_SEVERAL_DEVICES;
  }
  return state;
}

const char *listing_command(host_kind host) {
  return host == HOST_WINDOWS ? "bin\\adb.exe devices" : "bin/adb.exe devices";
}

int check_adb_connection(void) {
  write_line("正在检测 ADB 连接状态......");

  FILE *listing = open_command_pipe(listing_command(THIS_HOST));
  if (!listing) {
    write_line("无法执行ADB命令");
    return 0;
  }
  device_state state = scan_device_listing(listing);
  close_command_pipe(listing);
  set_window_title();

  if (state == STATE_DEVICE) {
    write_line("[成功]ADB已连接设备");
    return 1;
  }
  if (state == STATE_SEVERAL_DEVICES) {
    write_line("[错误]检测到多台ADB设备，请只连接一台设备");
    return 0;
  }
  write_line("[错误]ADB未检测到设备");
  write_line("请确认设备已通过USB连接电脑并开机");
  return 0;
}
