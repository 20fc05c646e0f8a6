// The device tool's command lines: the one place that names the tool and
// forms what it is asked to do. The tool is "bin\adb.exe" in the working
// folder, named with its folder and extension, so that the interpreter
// never runs a "bin\adb.bat" or ".cmd" instead; its file is pinned.
#pragma once

#include <cstddef>

#include "platform/host.h"

/// Which device the switch's commands address.
enum device_address {
  /// The one device listed: the commands name none, as the tool expects.
  ONLY_DEVICE,
  /// The one USB device, listed beside emulators or network devices: the
  /// commands carry "-d", so that the tool itself picks the one USB
  /// device. No serial from the listing goes onto a command line.
  USB_DEVICE,
};

/// The command line that lists the attached devices on standard output.
const char *listing_command(host_kind host);

/// The command line that starts the device tool's server, discarding its
/// output, where the server must be started on its own: on Windows every
/// other call's tree ends with the call, so a server that a call started
/// would not outlive it. Null on POSIX, where a call's server outlives it.
const char *start_server_command(host_kind host);

/// The command line that stops the working folder's device-tool server,
/// discarding its output.
const char *stop_server_command(host_kind host);

/// 1 when `device_command` reaches the device's shell as it stands: it
/// holds no double quote (which would end its quoted argument on the host)
/// and no percent sign (which the Windows interpreter expands even inside
/// quotes). Redirections and "&&" are meant for the device's shell and stay.
int device_command_is_safe(const char *device_command);

/// The host command line that runs `device_command` through the tool's shell
/// verb on the device `address` names, discarding all output. 0 when it
/// does not fit or is not safe.
int format_device_shell_command(char *buf, size_t size, host_kind host, device_address address,
                                const char *device_command);
