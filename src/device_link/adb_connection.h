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
  /// More than one USB device listed, whatever their states.
  STATE_SEVERAL_DEVICES,
};

/// The recognised state of one listing line, already cut at its first CR or
/// LF: the whole text after the line's last tab. STATE_NONE for a line
/// without a tab or with any other state.
device_state device_state_of_line(const char *line);

/// 1 when a listed serial is a USB device's: not an emulator's ("emulator-"
/// and digits), not a network device's ("host:port", the host a name, an
/// IPv4 address or a bracketed IPv6 one, the port in digits), and not a
/// wireless-debugging entry's ("..._adb-tls-connect._tcp"). `accepted`,
/// when not empty, is one more serial taken for a USB device (the tests'
/// loopback device, LOOPBACK_TEST_DEVICE).
int serial_is_usb(const char *serial, const char *accepted);

/// What a listing says beyond its verdict.
struct device_listing {
  /// Whom the switch addresses when the verdict is STATE_DEVICE.
  device_address address;
  /// With STATE_SEVERAL_DEVICES, every USB device's serial; with STATE_NONE,
  /// the emulators and network devices that were listed instead. Joined by
  /// "、", each byte outside [A-Za-z0-9._:-] shown as "?", a long serial
  /// shortened to its first bytes and "..."; when even that does not fit,
  /// the rest is counted ("等共N台"), never left out unsaid.
  char serials[512];
};

/// Reads a whole device listing, the `size` bytes at `text`. The first line
/// (the tool's header) is passed over; every later line that holds a tab is
/// a device line, read whole however long, its serial the text before the
/// first tab and its state as device_state_of_line gives it. Only USB
/// devices (serial_is_usb, with LOOPBACK_TEST_DEVICE) count: none gives
/// STATE_NONE, one gives its state (addressed as USB_DEVICE when other
/// devices are listed beside it, else ONLY_DEVICE), more give
/// STATE_SEVERAL_DEVICES. `out`, when given, gets the rest.
device_state scan_device_listing(const char *text, size_t size, device_listing *out = nullptr);

/// Runs the listing, bounded, and reports on the console. 1 when exactly one
/// USB device is listed and its state is "device"; else 0. A listing that
/// passes its bound counts for nothing, whatever it wrote, and the server is
/// stopped.
int check_adb_connection(void);

/// Whom the switch addresses: the device that the last successful
/// check_adb_connection found.
device_address checked_device_address(void);
