// What a build of the program is fixed to when it is configured. Every value
// comes from a CMake cache variable, checked at configure time, and is
// compiled into build_settings.cpp alone, so that the tests' builds share
// every other object with the product.
#pragma once

/// This build's version, "YYYY.MM.DD" (the VERSION file).
extern const char VERSION_NOW[];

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
