// The simulated device's state and its shell: the handful of commands that switch the
// SIM slot of the device, interpreted without any I/O so that tests can drive them.
#pragma once

#include <string>

constexpr int SLOT_FILE_COUNT = 5;

/// The five slot-setting files, in the order the state dump lists them.
extern const char* const SLOT_FILES[SLOT_FILE_COUNT];

struct device_state {
    /// Bytes last written to each of SLOT_FILES (echo writes its text and a line feed).
    std::string slot_files[SLOT_FILE_COUNT];
    /// 1 after "mount -o remount,rw /", 0 at start and after every reboot.
    int root_rw;
    /// Card slot last set with AT+ZCARDSWITCH=<n>.
    int modem_card_slot;
    /// Functionality last set with AT+CFUN=<n> (1 at start).
    int modem_cfun;
    /// Slot in use: what /etc/sim_esim held at the last boot.
    std::string active_slot;
    int reboots;
    /// Shell commands received.
    int commands;
};

struct shell_result {
    /// What the command wrote (standard output and error together, as over a terminal).
    std::string output;
    /// Exit status of the last command run.
    int status;
    /// 1 when the command restarted the device: the caller drops the connection.
    int rebooted;
};

/// A freshly booted device whose five files, modem card slot and active slot are `slot`.
device_state new_device_state(int slot);

/// Runs one shell command line on the device, as "sh -c" would: lists joined by "&&",
/// "||" and ";", redirections "> FILE" and ">> FILE", single and double quotes. Known
/// commands: echo, cat, mount, vantorel ATCMD, reboot, exit, true, false; any other answers
/// "sh: NAME: not found" with status 127. Counts the command in `dev->commands`.
shell_result run_device_command(device_state* dev, const std::string& command_line);

/// What a restart does: counts it, applies the slot from /etc/sim_esim, brings the modem
/// back at full function (CFUN 1), and leaves the root file system read-only again.
void reboot_device(device_state* dev);

/// The state for a human, one "name: value" line each, e.g. "/etc/sim_esim: 3",
/// "modem card slot: 3", "modem functionality (CFUN): 1", "reboots: 1".
std::string format_device_state(const device_state& dev);
