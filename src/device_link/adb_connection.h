// Whether the device tool lists a device that is ready for the switch.
#pragma once

#include <cstddef>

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

/// Reads a whole device listing, the `size` bytes at `text`, as 256-byte
/// line reads would. After the first read (the tool's header), every line
/// that holds a tab is a device line; a line longer than the line buffer is
/// read in pieces of 255 bytes, each a line of its own. One device line: its
/// state as device_state_of_line gives it; none: STATE_NONE; more than one:
/// STATE_SEVERAL_DEVICES.
device_state scan_device_listing(const char *text, size_t size);

/// Runs the listing, bounded, and reports on the console. 1 when exactly one
/// device is listed and its state is "device", else 0. A listing that passes
/// its bound counts for nothing, whatever it wrote, and the server is stopped.
int check_adb_connection(void);
