// What a build of the program is fixed to when it is configured. Every value
// comes from a CMake cache variable, checked at configure time, and is
// compiled into build_settings.cpp alone, so that the tests' builds share
// every other object with the product.
#pragma once

#include "platform/build_signature.h"  // SHA256_SIZE
#include "runtime_file_names.h"          // written from cmake/runtime_file_names.txt

/// This build's version, "YYYY.MM.DD" (the VERSION file).
extern const char VERSION_NOW[];

/// The distribution server's host[:port] (DIST_HOST).
extern const char DIST_HOST_NAME[];

/// The one serial, "127.0.0.1:PORT", that the device listing takes for a USB
/// device although the tool reaches it over loopback (VTR_LOOPBACK_DEVICE):
/// the simulated device of the tests and the demo, which the real device
/// tool can reach no other way. Empty in every other build; a Windows build,
/// the release among them, refuses one when it is configured, so the
/// product never takes a network device for the device.
extern const char LOOPBACK_TEST_DEVICE[];

/// Enough signer pins for a key in use and the one replacing it, with room
/// to spare (VTR_MAX_SIGNER_PINS, which the configure's check of
/// VTR_UPDATE_SIGNERS holds a list to).
enum { MAX_SIGNER_PINS = VTR_MAX_SIGNER_PINS };

/// The update signers' pins (VTR_UPDATE_SIGNERS), each the SHA-256 of a
/// public key, read and checked when the build was configured: the first
/// UPDATE_SIGNER_COUNT. None when offered builds are not judged by signer.
extern const unsigned char UPDATE_SIGNER_PINS[MAX_SIGNER_PINS][SHA256_SIZE];
extern const int UPDATE_SIGNER_COUNT;

/// The folder of the working folder that holds the runtime files; the
/// server serves them from the folder of this name under "/vtr/fw/".
#define RUNTIME_FOLDER "bin"

/// The runtime files that the server serves, in the order they are handled
/// and numbered in the messages, by the names of cmake/runtime_file_names.txt
/// (which the scripts and the information page read too). Their paths and
/// addresses are made from these names alone.
enum { RUNTIME_FILE_COUNT = VTR_RUNTIME_FILE_COUNT };
extern const char *const RUNTIME_FILE_NAMES[RUNTIME_FILE_COUNT];

/// The device tool: the first of RUNTIME_FILE_NAMES. A literal, since its
/// command lines are written with it.
#define DEVICE_TOOL_NAME VTR_DEVICE_TOOL_NAME

/// The runtime files' pins (the list VTR_RUNTIME_FILES names),
/// RUNTIME_FILE_PINS[i] for RUNTIME_FILE_NAMES[i], when RUNTIME_FILES_PINNED
/// is 1; 0 when the runtime files are checked for completeness alone.
extern const unsigned char RUNTIME_FILE_PINS[RUNTIME_FILE_COUNT][SHA256_SIZE];
extern const int RUNTIME_FILES_PINNED;

/// Seconds each call of the device tool may take (VTR_DEVICE_TOOL_SECONDS).
extern const int DEVICE_TOOL_SECONDS;

/// Seconds over which a download's rate is judged (VTR_DOWNLOAD_SECONDS):
/// one that brought less than DOWNLOAD_MIN_RATE bytes a second over the
/// last this many seconds is ended, however long it has run.
extern const int DOWNLOAD_SECONDS;

/// Bytes a second below which a download is ended (VTR_DOWNLOAD_MIN_RATE).
extern const int DOWNLOAD_MIN_RATE;

/// The version check's window, as DOWNLOAD_SECONDS is the downloads'
/// (VTR_VERSION_CHECK_SECONDS): the user waits for it at the banner.
extern const int VERSION_CHECK_SECONDS;

/// MiB a downloaded file may hold (VTR_DOWNLOAD_MAX_MIB).
extern const int DOWNLOAD_MAX_MIB;

/// The device id the version check sends (cmake/device_id.txt).
extern const char DEVICE_ID[];

/// Milliseconds a download may bring nothing before its status line says
/// that it waits (VTR_STALL_NOTICE_MS, which the information page states).
extern const long long STALL_NOTICE_MS;

// HELD_FILE_WAIT_MS (VTR_HELD_FILE_WAIT_MS) is defined in build_settings.cpp
// too; platform/files.h, on the floor that waits, declares it.
