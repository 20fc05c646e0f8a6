// Whether the device tool lists a device that is ready for the switch.
#pragma once

#include <cstdio>

#include "platform/process.h"

enum device_state { STATE_NONE = 0, STATE_DEVICE, STATE_OFFLINE, STATE_UNAUTHORIZED };

/// The recognised state of one listing line, already cut at its first CR or
/// LF: the whole text after the line's last tab. STATE_NONE for a line
/// without a tab or with any other state.
device_state device_state_of_line(const char *line);

/// Reads a device listing to the first line with a recognised state, passing
/// over the first read (the tool's header) and lines longer than the line
/// buffer in pieces of 255 bytes. STATE_NONE when no line has one.
device_state scan_device_listing(FILE *listing);

/// The host command line that lists devices.
const char *listing_command(host_kind host);

/// Runs the listing and reports on the console. 1 when the first recognised
/// state is "device", else 0.
int check_adb_connection(void);
