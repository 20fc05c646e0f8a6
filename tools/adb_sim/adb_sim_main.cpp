// adb_sim: a simulated ZTE F30B Pro that the real adb tool reaches over loopback TCP.
// This file is the socket loop and the files; the protocol and the device live in
// adb_session.cpp and device_shell.cpp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adb_session.h"
#include "adb_wire.h"
#include "device_shell.h"

namespace {

// Set only by the signal handler and read by the main loop condition; sig_atomic_t keeps that
// write safe inside a handler.
volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }

// Port 0 asks the kernel to pick a free port. Empty file names turn the port file, log and state
// file off.
struct options {
    int port;
    std::string port_file;
    device_mode mode;
    std::string log_file;
    std::string state_file;
    int slot;
    int reboot_ms;
};

// input keeps bytes received but not yet forming a whole message, so one message can span several
// recv calls.
struct connection {
    int fd;
    std::string input;
    adb_session session;
};

// The same names the --state option accepts; used for the state file's first line and the startup
// line.
const char* mode_name(device_mode mode) {
    switch (mode) {
    case MODE_DEVICE: return "device";
    case MODE_UNAUTHORIZED: return "unauthorized";
    case MODE_OFFLINE: return "offline";
    }
    return "?";
}

void print_usage() {
    std::fprintf(stderr,
                 "usage: adb_sim [--port N] [--port-file FILE] [--state device|unauthorized|offline]\n"
                 "               [--log FILE] [--state-file FILE] [--slot N] [--reboot-ms N]\n");
}

// Returns 1 only when the whole text is a base-10 number within [low, high]; for example "12x", ""
// and "70000" with high 65535 all return 0, and overflow sets errno so it fails too. *out is
// untouched on failure.
int parse_int(const char* text, int low, int high, int* out) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return 0;
    *out = static_cast<int>(value);
    return 1;
}

// Every option takes a value, so an option left as the last argument fails. Repeated options keep
// the last value; unknown names fail.
int parse_options(int argc, char** argv, options* opt) {
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (i + 1 >= argc) return 0;
        const char* value = argv[++i];
        if (name == "--port") {
            if (!parse_int(value, 0, 65535, &opt->port)) return 0;
        } else if (name == "--port-file") {
            opt->port_file = value;
        } else if (name == "--state") {
            std::string mode = value;
            if (mode == "device") opt->mode = MODE_DEVICE;
            else if (mode == "unauthorized") opt->mode = MODE_UNAUTHORIZED;
            else if (mode == "offline") opt->mode = MODE_OFFLINE;
            else return 0;
        } else if (name == "--log") {
            opt->log_file = value;
        } else if (name == "--state-file") {
            opt->state_file = value;
        } else if (name == "--slot") {
            if (!parse_int(value, 0, 9, &opt->slot)) return 0;
        } else if (name == "--reboot-ms") {
            if (!parse_int(value, 0, 600000, &opt->reboot_ms)) return 0;
        } else {
            return 0;
        }
    }
    return 1;
}

// Writes through a temporary file and a rename, so a reader never sees half a file.
int write_file_atomically(const std::string& path, const std::string& text) {
    // The temporary file sits beside the target, so the rename stays within one file system and
    // replaces the target in one step.
    std::string temp = path + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (f == nullptr) return 0;
    int ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose runs even when fwrite fell short, since it is evaluated first, and its result counts
    // because buffered data can fail to reach the disk only there.
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return 0;
    }
    return 1;
}

// Rewrites the whole file each time: the adb mode on its first line, then the device's formatted
// state.
void save_state(const options& opt, const device_state& dev) {
    if (opt.state_file.empty()) return;
    std::string text = std::string("adb state: ") + mode_name(opt.mode) + "\n" +
                       format_device_state(dev);
    if (!write_file_atomically(opt.state_file, text))
        std::fprintf(stderr, "adb_sim: cannot write %s\n", opt.state_file.c_str());
}

// Opens and closes the file for each command, so every line is on disk before the reply is sent. A
// failed write prints a message and does not stop the device.
void log_command(const options& opt, const std::string& command) {
    if (opt.log_file.empty()) return;
    FILE* f = std::fopen(opt.log_file.c_str(), "ab");
    if (f == nullptr) {
        std::fprintf(stderr, "adb_sim: cannot write %s\n", opt.log_file.c_str());
        return;
    }
    std::string line = command + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
}

// Draws 20 random bytes for AUTH TOKEN; a short read falls back to a fixed text that is also 20
// characters long.
std::string make_auth_token() {
    std::string token(20, '\0');
    int fd = open("/dev/urandom", O_RDONLY);
    if (fd >= 0) {
        if (read(fd, &token[0], token.size()) != static_cast<ssize_t>(token.size()))
            token.assign("adb_sim-auth-token!!");
        close(fd);
    }
    return token;
}

// Uses the monotonic clock, so changes to the wall clock cannot lengthen or shorten the reboot
// window.
long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Loops over partial sends and retries after a signal. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE. Returns 0 on any error.
int send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        sent += static_cast<size_t>(n);
    }
    return 1;
}

int open_listener(int port, int* bound_port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *bound_port = ntohs(addr.sin_port);
    return fd;
}

// Reads what the connection has and answers it. Returns 0 when the connection is to be
// closed; sets *rebooted when the device restarted.
int serve_connection(connection* conn, device_state* dev, const options& opt, int* rebooted) {
    // Reads at most 64 KiB per call; larger messages build up in conn->input over several rounds.
    char buffer[65536];
    ssize_t n = recv(conn->fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) return 1;
    // 0 means the peer closed its end; a negative value other than EINTR is a socket error. Both
    // end the connection.
    if (n <= 0) return 0;
    // Offline bytes are discarded, not buffered, so input never grows for a device that never
    // answers.
    if (opt.mode == MODE_OFFLINE) return 1;  // takes everything, answers nothing
    conn->input.append(buffer, static_cast<size_t>(n));
    // Handles every whole message already buffered before returning, since poll will not report
    // bytes that are already read.
    for (;;) {
        adb_message message;
        int taken = take_adb_message(&conn->input, DEVICE_MAX_DATA, &message);
        if (taken < 0) {
            std::fprintf(stderr, "adb_sim: corrupt message header, closing the connection\n");
            return 0;
        }
        if (taken == 0) return 1;
        session_output out{{}, {}, 0, 0};
        handle_adb_message(&conn->session, dev, message, &out);
        // The log and the state are written before the answer, so whoever sees adb
        // return also sees them.
        for (const std::string& command : out.commands) log_command(opt, command);
        if (out.device_changed) save_state(opt, *dev);
        for (const adb_message& reply : out.replies)
            if (!send_all(conn->fd, encode_adb_message(reply))) return 0;
        // Messages still buffered after a reboot are dropped along with the connection.
        if (out.rebooted) {
            *rebooted = 1;
            return 0;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Defaults: kernel-chosen port, online device, slot 0, no reboot delay, no files.
    options opt{0, "", MODE_DEVICE, "", "", 0, 0};
    if (!parse_options(argc, argv, &opt)) {
        print_usage();
        return 2;
    }

    // sa_flags stays 0, so SA_RESTART is off and a signal interrupts poll with EINTR, letting the
    // loop see g_stop promptly.
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int port = 0;
    int listener = open_listener(opt.port, &port);
    if (listener < 0) {
        std::fprintf(stderr, "adb_sim: cannot listen on 127.0.0.1:%d: %s\n", opt.port,
                     std::strerror(errno));
        return 1;
    }

    device_state dev = new_device_state(opt.slot);
    // Empties the log at startup, so it holds only this run's commands.
    if (!opt.log_file.empty() && !write_file_atomically(opt.log_file, "")) {
        std::fprintf(stderr, "adb_sim: cannot write %s\n", opt.log_file.c_str());
        return 1;
    }
    // Writes the initial state before the port file appears, so a reader who waits for the port
    // file finds a state file too.
    save_state(opt, dev);
    // The port file comes last: once it exists, the device is ready.
    if (!opt.port_file.empty() && !write_file_atomically(opt.port_file, std::to_string(port) + "\n")) {
        std::fprintf(stderr, "adb_sim: cannot write %s\n", opt.port_file.c_str());
        return 1;
    }
    std::fprintf(stderr, "adb_sim: %s on 127.0.0.1:%d\n", mode_name(opt.mode), port);

    std::vector<connection> connections;
    // Compared with now_ms(); 0 never blocks anything.
    long long down_until = 0;  // while restarting, connections are refused
    while (!g_stop) {
        std::vector<struct pollfd> fds;
        // fds[0] is always the listener and fds[i] belongs to connections[i - 1]; the serve loop
        // relies on this pairing.
        fds.push_back({listener, POLLIN, 0});
        for (const connection& conn : connections) fds.push_back({conn.fd, POLLIN, 0});
        // The timeout bounds how late a signal that arrives just before poll is noticed.
        int ready = poll(fds.data(), fds.size(), 200);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "adb_sim: poll: %s\n", std::strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN) {
            int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0) {
                // During the reboot window a new connection is accepted and closed at once, so the
                // host sees it refused.
                if (now_ms() < down_until)
                    close(fd);
                else
                    connections.push_back({fd, "", new_adb_session(opt.mode, make_auth_token())});
            }
        }
        int rebooted = 0;
        // Connections accepted above have no entry in fds and wait for the next round.
        for (size_t i = fds.size() - 1; i >= 1; --i) {
            // POLLHUP and POLLERR are served too, so recv reports the hang-up or error and the
            // connection is removed.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (!serve_connection(&connections[i - 1], &dev, opt, &rebooted)) {
                close(connections[i - 1].fd);
                connections.erase(connections.begin() + static_cast<long>(i - 1));
            }
        }
        // The connection that caused the reboot was already closed above; this closes the rest.
        if (rebooted) {
            // A restarting device drops every link at once.
            for (const connection& conn : connections) close(conn.fd);
            connections.clear();
            // With --reboot-ms 0 the window has already passed, so the next connection is
            // accepted.
            down_until = now_ms() + opt.reboot_ms;
            std::fprintf(stderr, "adb_sim: reboot %d\n", dev.reboots);
        }
    }

    for (const connection& conn : connections) close(conn.fd);
    close(listener);
    std::fprintf(stderr, "adb_sim: stopped\n");
    return 0;
}
