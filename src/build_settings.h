// What a build of the program is fixed to when it is configured. Every value
// comes from a CMake cache variable, checked at configure time, and is
// compiled into build_settings.cpp alone, so that the tests' builds share
// every other object with the product.
#pragma once

/// The distribution server's host[:port] (DIST_HOST).
extern const char DIST_HOST_NAME[];

/// The update signers' pins, 64 hex digits each, separated by ';'
/// (VTR_UPDATE_SIGNERS). Empty when offered builds are not judged by signer.
extern const char UPDATE_SIGNER_PINS[];

/// The runtime files' pins, the text of the list that VTR_RUNTIME_FILES
/// names (sha256sum's form, read by parse_runtime_pins). Empty when the
/// runtime files are checked for completeness alone.
extern const char RUNTIME_FILE_PINS[];

/// Seconds each call of the device tool may take (VTR_DEVICE_TOOL_SECONDS).
extern const int DEVICE_TOOL_SECONDS;

/// Seconds each download may take, whole (VTR_DOWNLOAD_SECONDS).
extern const int DOWNLOAD_SECONDS;

/// MiB a downloaded file may hold (VTR_DOWNLOAD_MAX_MIB).
extern const int DOWNLOAD_MAX_MIB;
