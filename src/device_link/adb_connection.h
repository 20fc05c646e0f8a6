// Whether the device tool lists a device that is ready for the switch.
#pragma once

#include <cstddef>

#include "device_link/device_tool.h"
#include "platform/host.h"

enum device_state {
  STATE_NONE = 0,
  STATE_DEVICE,
  STATE_OFFLINE,
  STATE_UNAUTHORIZED,
  /// More than one device listed, whatever their states.
  STATE_SEVERAL_DEVICES,
};

/// The recognised state of one listing line, already cut at its first CR or
/// LF: the whole text after the line's last tab. STATE_NONE for a line
/// without a tab or with any other state.
device_state device_state_of_line(const char *line);

/// 1 when a listed serial is an emulator's ("emulator-" and digits) or a
/// network device's ("host:port", the port in digits), which the tool
/// reaches without USB; the device this program is for is on USB.
int serial_is_not_usb(const char *serial);

/// What a listing says beyond its verdict.
struct device_listing {
  /// Whom the switch addresses when the verdict is STATE_DEVICE.
  device_address address;
  /// With STATE_SEVERAL_DEVICES, the serials of the devices in the way (the
  /// USB devices when there are two or more, else all), joined by "、",
  /// each byte outside [A-Za-z0-9._:-] shown as "?"; as many as fit.
  char serials[160];
};

/// Reads a whole device listing, the `size` bytes at `text`, as 256-byte
/// line reads would. After the first read (the tool's header), every line
/// that holds a tab is a device line, its serial the text before the first
/// tab; a line longer than the line buffer is read in pieces of 255 bytes,
/// each a line of its own. One device line: its state as
/// device_state_of_line gives it; none: STATE_NONE. More than one, and
/// exactly one of them a USB device (serial_is_not_usb is 0): that one's
/// state, addressed as USB_DEVICE; else STATE_SEVERAL_DEVICES. `out`, when
/// given, gets the rest.
device_state scan_device_listing(const char *text, size_t size, device_listing *out = nullptr);

/// Runs the listing, bounded, and reports on the console. 1 when exactly one
/// device is listed and its state is "device", or one USB device among
/// emulators and network devices is; else 0. A listing that passes its
/// bound counts for nothing, whatever it wrote, and the server is stopped.
int check_adb_connection(void);

/// Whom the switch addresses: the device that the last successful
/// check_adb_connection found.
device_address checked_device_address(void);
