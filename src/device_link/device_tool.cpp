/*
 * Builds the device tool's command lines, in Windows or POSIX syntax by host_kind. Listing and
 * server lines are compile-time literals, with the tool's folder and name joined in. A device
 * shell command must first pass device_command_is_safe, and is then quoted into the tool's shell
 * verb with its output discarded.
 */
#include "device_link/device_tool.h"

#include <cstdio>
#include <cstring>

#include "build_settings.h"

// The tool's path in the working folder, in each host's syntax.
#define TOOL_WINDOWS RUNTIME_FOLDER "\\" DEVICE_TOOL_NAME
#define TOOL_POSIX RUNTIME_FOLDER "/" DEVICE_TOOL_NAME

const char *listing_command(host_kind host) {
  return host == HOST_WINDOWS ? TOOL_WINDOWS " devices" : TOOL_POSIX " devices";
}

// The null on POSIX is what makes start_server return without running anything.
const char *start_server_command(host_kind host) {
  return host == HOST_WINDOWS ? TOOL_WINDOWS " start-server >nul 2>&1" : nullptr;
}

const char *stop_server_command(host_kind host) {
  return host == HOST_WINDOWS ? TOOL_WINDOWS " kill-server >nul 2>&1"
                              : TOOL_POSIX " kill-server >/dev/null 2>&1";
}

int device_command_is_safe(const char *device_command) {
  return !strpbrk(device_command, "\"%");
}

int format_device_shell_command(char *buf, size_t size, host_kind host, device_address address,
                                const char *device_command) {
  if (!device_command_is_safe(device_command))
    return 0;
  // USB_DEVICE adds "-d", so the tool picks the USB device itself.
  const char *only_usb = address == USB_DEVICE ? " -d" : "";
  return fits(host == HOST_WINDOWS
                  ? snprintf(buf, size, TOOL_WINDOWS "%s shell \"%s\" >nul 2>&1", only_usb, device_command)
                  : snprintf(buf, size, TOOL_POSIX "%s shell \"%s\" >/dev/null 2>&1", only_usb, device_command),
              size);
}
