// The device side of one transport connection: what the device answers to each message
// from the host. Pure: the socket loop feeds it messages and sends what it returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "adb_wire.h"
#include "device_shell.h"

/// How the device meets the host, fixed at start.
enum device_mode {
    /// Answers CNXN with CNXN: listed as "device".
    MODE_DEVICE,
    /// Answers CNXN with AUTH TOKEN and never accepts a signature or key: "unauthorized".
    MODE_UNAUTHORIZED,
    /// Never answers at all: "offline".
    MODE_OFFLINE,
};

/// Largest message data the device accepts; it advertises this in its CNXN.
constexpr uint32_t DEVICE_MAX_DATA = 256 * 1024;

/// The device's CNXN data. It lists no features, "shell_v2" in particular, so the host
/// opens "shell:CMD" with the command unchanged.
extern const char* const DEVICE_BANNER;

struct adb_session {
    device_mode mode;
    /// 1 once the device has answered CNXN with CNXN.
    int online;
    /// Largest data the host accepts (arg1 of its CNXN).
    uint32_t host_max_data;
    /// Id the device gives its end of the next stream (never 0).
    uint32_t next_local_id;
    /// The 20 bytes sent in AUTH TOKEN.
    std::string auth_token;
};

struct session_output {
    std::vector<adb_message> replies;
    /// Shell commands run, exactly as received (the text after "shell:").
    std::vector<std::string> commands;
    /// 1 when the device restarted: the caller sends the replies, then drops every connection.
    int rebooted;
    /// 1 when the device state changed and should be saved.
    int device_changed;
};

adb_session new_adb_session(device_mode mode, const std::string& auth_token);

/// Handles one message from the host and appends what the device does to `out`.
/// Messages the device cannot use (before CNXN, for unknown streams) are ignored.
void handle_adb_message(adb_session* session, device_state* dev, const adb_message& in,
                        session_output* out);
