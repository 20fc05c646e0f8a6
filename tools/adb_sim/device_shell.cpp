/*
 * Interprets a small part of sh over an in-memory device_state. tokenize splits the line into
 * tokens, and parse_commands groups the tokens into simple_commands joined by ';', '&&' or '||'.
 * run_device_command then walks those commands, skipping each one by the last status as sh does.
 * run_simple checks a redirection before the command runs, looks the name up in COMMANDS, collects
 * the command's text, and then sends that text to the output or into one of the five slot files.
 * Commands change the shared device_state directly, and reboot and exit end the rest of the line
 * through command_control.
 */
#include "device_shell.h"

#include <cctype>
#include <cstdlib>
#include <vector>

// Redirection and cat accept only these exact paths, plus /dev/null; position i here is position i
// of device_state::slot_files, and position 0 is the file reboot_device reads.
const char* const SLOT_FILES[SLOT_FILE_COUNT] = {
    "/etc/sim_esim",
    "/etc_rw/sim_esim",
    "/etc_rw/cust_sim_esim",
    "/sys/tw_info/default_sim_mode",
    "/sys/tw_info/sim_esim",
};

namespace {

enum token_kind { WORD, OP_AND, OP_OR, OP_SEMI, OP_WRITE, OP_APPEND };

struct token {
    token_kind kind;
    std::string text;
};

struct simple_command {
    token_kind joined_by;  // OP_SEMI for the first command of the line
    std::vector<std::string> argv;
    // has_redirect also lets a command with no words, such as "> /dev/null", count as a command in
    // parse_commands.
    int has_redirect;
    int append;
    std::string redirect_path;
};

// STOP_EXIT and STOP_REBOOT both end the line; only STOP_REBOOT sets shell_result::rebooted.
enum command_control { CONTINUE, STOP_EXIT, STOP_REBOOT };

// Splits a line into words and operators; quotes group words and are removed.
// Returns 0 on an unterminated quote or a lone '&' or '|'.
int tokenize(const std::string& line, std::vector<token>* out) {
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            ++i;
        } else if (line.compare(i, 2, "&&") == 0) {
            out->push_back({OP_AND, ""});
            i += 2;
        } else if (line.compare(i, 2, "||") == 0) {
            out->push_back({OP_OR, ""});
            i += 2;
        } else if (c == ';') {
            out->push_back({OP_SEMI, ""});
            ++i;
        } else if (line.compare(i, 2, ">>") == 0) {
            out->push_back({OP_APPEND, ""});
            i += 2;
        } else if (c == '>') {
            out->push_back({OP_WRITE, ""});
            ++i;
        } else if (c == '&' || c == '|') {
            return 0;  // background jobs and pipes are not simulated
        } else {
            std::string word;
            while (i < line.size()) {
                c = line[i];
                // A word ends at any operator character, so "3>/etc_rw/sim_esim" gives the word
                // "3", then OP_WRITE, then the path.
                if (c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '>' || c == '&' ||
                    c == '|')
                    break;
                // A quoted part joins the word around it without its quotes: a'b c'd gives the
                // single word "ab cd", and operator characters inside quotes stay text.
                if (c == '\'' || c == '"') {
                    size_t end = line.find(c, i + 1);
                    if (end == std::string::npos) return 0;
                    word += line.substr(i + 1, end - i - 1);
                    i = end + 1;
                } else {
                    word.push_back(c);
                    ++i;
                }
            }
            out->push_back({WORD, word});
        }
    }
    return 1;
}

// Groups tokens into commands. Returns 0 on a syntax error (an operator with no command
// before it, a redirection without a file).
int parse_commands(const std::vector<token>& tokens, std::vector<simple_command>* out) {
    // joined_by records the operator in front of each command; the first command gets OP_SEMI, so
    // it always runs.
    simple_command current{OP_SEMI, {}, 0, 0, ""};
    for (size_t i = 0; i < tokens.size(); ++i) {
        const token& t = tokens[i];
        if (t.kind == WORD) {
            current.argv.push_back(t.text);
        } else if (t.kind == OP_WRITE || t.kind == OP_APPEND) {
            // The path must be a WORD token, so "echo 3 >" and "echo > ;" are errors; ++i consumes
            // the path token.
            if (i + 1 >= tokens.size() || tokens[i + 1].kind != WORD) return 0;
            current.has_redirect = 1;
            current.append = t.kind == OP_APPEND;
            current.redirect_path = tokens[++i].text;
        } else {
            // An operator with nothing before it, as in "&& echo" or "; ;", is an error; a command
            // that is only a redirection counts as a command.
            if (current.argv.empty() && !current.has_redirect) return 0;
            out->push_back(current);
            current = simple_command{t.kind, {}, 0, 0, ""};
        }
    }
    // An empty line reaches this point with no commands and returns 1, so it runs nothing with
    // status 0.
    if (current.argv.empty() && !current.has_redirect) {
        // A trailing ';' is allowed; a trailing '&&' or '||' is not.
        return current.joined_by == OP_SEMI ? 1 : 0;
    }
    out->push_back(current);
    return 1;
}

int slot_file_index(const std::string& path) {
    for (int i = 0; i < SLOT_FILE_COUNT; ++i)
        if (path == SLOT_FILES[i]) return i;
    return -1;
}

int starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// /etc_rw is its own writable partition and /sys a kernel file system; everything else
// lies on the root file system, which is read-only until remounted.
int path_is_writable(const device_state& dev, const std::string& path) {
    // Each prefix ends in '/', so only paths below these directories qualify.
    if (starts_with(path, "/etc_rw/") || starts_with(path, "/sys/") ||
        starts_with(path, "/tmp/") || starts_with(path, "/dev/"))
        return 1;
    return dev.root_rw;
}

// Opens `path` for writing as the shell would; on failure returns 0 and the shell's message.
int check_redirect(const device_state& dev, const std::string& path, std::string* out) {
    // The read-only test comes first, so an unknown path on the read-only root reports the file
    // system, not the missing file.
    if (!path_is_writable(dev, path)) {
        *out += "sh: can't create " + path + ": Read-only file system\n";
        return 0;
    }
    // /dev/null passes here but is then written nowhere, since it has no slot index.
    if (path != "/dev/null" && slot_file_index(path) < 0) {
        *out += "sh: can't create " + path + ": No such file or directory\n";
        return 0;
    }
    return 1;
}

int is_number(const std::string& text) {
    // The six-digit cap keeps atoi's result small enough for int, at most 999999.
    if (text.empty() || text.size() > 6) return 0;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
    return 1;
}

// Strips every trailing '\n' and '\r', so "3\r\n" becomes "3".
std::string trim_line_end(const std::string& text) {
    std::string value = text;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    return value;
}

// --- commands: each returns its exit status and says whether the shell stops ---

int cmd_echo(device_state*, const std::vector<std::string>& argv, std::string* out,
             command_control*) {
    size_t first = 1;
    int newline = 1;
    // Only a first argument of exactly "-n" is an option; a later "-n" prints as text.
    if (argv.size() > 1 && argv[1] == "-n") {
        newline = 0;
        first = 2;
    }
    for (size_t i = first; i < argv.size(); ++i) {
        if (i > first) out->push_back(' ');
        *out += argv[i];
    }
    if (newline) out->push_back('\n');
    return 0;
}

int cmd_cat(device_state* dev, const std::vector<std::string>& argv, std::string* out,
            command_control*) {
    int status = 0;
    // /dev/null reads as empty and is no error; with no file arguments cat prints nothing and
    // returns 0.
    for (size_t i = 1; i < argv.size(); ++i) {
        int index = slot_file_index(argv[i]);
        if (index >= 0) {
            *out += dev->slot_files[index];
        } else if (argv[i] != "/dev/null") {
            *out += "cat: " + argv[i] + ": No such file or directory\n";
            status = 1;
        }
    }
    return status;
}

int cmd_mount(device_state* dev, const std::vector<std::string>& argv, std::string* out,
              command_control*) {
    if (argv.size() == 1) {
        *out += std::string("/dev/root on / type ubifs (") + (dev->root_rw ? "rw" : "ro") + ")\n";
        return 0;
    }
    // Only the four-word form with "/" as the target is accepted; "mount -o remount,rw /data"
    // falls through to the message and status 1.
    if (argv.size() == 4 && argv[1] == "-o" && argv[3] == "/") {
        const std::string& options = argv[2];
        if (options == "remount,rw" || options == "rw,remount") {
            dev->root_rw = 1;
            return 0;
        }
        if (options == "remount,ro" || options == "ro,remount") {
            dev->root_rw = 0;
            return 0;
        }
    }
    *out += "mount: only \"mount -o remount,rw /\" and \"mount -o remount,ro /\" are simulated\n";
    return 1;
}

// One AT command to the modem; the answer ends in OK or ERROR as a modem's does.
int run_at_command(device_state* dev, const std::string& at_command, std::string* out) {
    std::string at;
    // Upper-casing the whole command makes lower-case input such as "at+cfun?" give the same
    // answers.
    for (char c : at_command) at.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (at == "AT") {
        *out += "OK\n";
        return 0;
    }
    if (at == "AT+ZCARDSWITCH?") {
        *out += "+ZCARDSWITCH: " + std::to_string(dev->modem_card_slot) + "\nOK\n";
        return 0;
    }
    if (at == "AT+CFUN?") {
        *out += "+CFUN: " + std::to_string(dev->modem_cfun) + "\nOK\n";
        return 0;
    }
    // 15 is the length of "AT+ZCARDSWITCH="; an empty or non-digit value such as "=x" falls
    // through to ERROR and leaves the slot unchanged.
    if (starts_with(at, "AT+ZCARDSWITCH=") && is_number(at.substr(15))) {
        dev->modem_card_slot = std::atoi(at.c_str() + 15);
        *out += "OK\n";
        return 0;
    }
    if (starts_with(at, "AT+CFUN=")) {
        // AT+CFUN=<fun>[,<rst>]
        std::string params = at.substr(8);
        size_t comma = params.find(',');
        std::string fun = params.substr(0, comma);
        // The optional second parameter must be numeric but is otherwise ignored: "AT+CFUN=1,1"
        // sets 1, while "AT+CFUN=1," fails because the part after the comma is empty.
        if (is_number(fun) && (comma == std::string::npos || is_number(params.substr(comma + 1)))) {
            dev->modem_cfun = std::atoi(fun.c_str());
            *out += "OK\n";
            return 0;
        }
    }
    *out += "ERROR\n";
    return 1;
}

int cmd_vantorel(device_state* dev, const std::vector<std::string>& argv, std::string* out,
                 command_control*) {
    // The AT command must arrive as one argument, so one containing spaces needs quotes.
    if (argv.size() == 3 && argv[1] == "ATCMD") return run_at_command(dev, argv[2], out);
    *out += "usage: vantorel ATCMD <AT command>\n";
    return 1;
}

int cmd_reboot(device_state* dev, const std::vector<std::string>&, std::string*,
               command_control* control) {
    // The device restarts at once, and STOP_REBOOT then keeps the rest of the line from running on
    // it.
    reboot_device(dev);
    *control = STOP_REBOOT;
    return 0;
}

int cmd_exit(device_state*, const std::vector<std::string>& argv, std::string* out,
             command_control* control) {
    *control = STOP_EXIT;
    // -1 asks run_simple to substitute the previous status, so "false; exit" returns 1.
    if (argv.size() < 2) return -1;  // keep the last status
    // A bad argument still ends the line, with status 2.
    if (!is_number(argv[1])) {
        *out += "sh: exit: " + argv[1] + ": bad number\n";
        return 2;
    }
    // The status is kept modulo 256, so "exit 300" returns 44.
    return std::atoi(argv[1].c_str()) & 0xff;
}

int cmd_true(device_state*, const std::vector<std::string>&, std::string*, command_control*) {
    return 0;
}

int cmd_false(device_state*, const std::vector<std::string>&, std::string*, command_control*) {
    return 1;
}

struct command_entry {
    const char* name;
    int (*run)(device_state*, const std::vector<std::string>&, std::string*, command_control*);
};

// run_simple matches names exactly against this table; a new command needs a row here.
const command_entry COMMANDS[] = {
    {"echo", cmd_echo},     {"cat", cmd_cat},       {"mount", cmd_mount},
    {"vantorel", cmd_vantorel}, {"reboot", cmd_reboot}, {"exit", cmd_exit},
    {"true", cmd_true},     {"false", cmd_false},
};

// Runs one command with its redirection; returns its status.
int run_simple(device_state* dev, const simple_command& cmd, int last_status, std::string* out,
               command_control* control) {
    // The file is checked before the command runs, as sh opens it first, so on failure the command
    // does not run, not even reboot.
    if (cmd.has_redirect && !check_redirect(*dev, cmd.redirect_path, out)) return 1;
    // Everything the command writes, its own error lines included, gathers in text so that a
    // redirection takes all of it.
    std::string text;
    int status = 0;
    if (!cmd.argv.empty()) {
        const command_entry* entry = nullptr;
        for (const command_entry& e : COMMANDS)
            if (cmd.argv[0] == e.name) entry = &e;
        if (entry == nullptr) {
            // The shell reports an unknown command on its error output, never into the file.
            *out += "sh: " + cmd.argv[0] + ": not found\n";
            return 127;
        }
        status = entry->run(dev, cmd.argv, &text, control);
        // A negative status from a command means "keep the last one", which cmd_exit uses when it
        // has no argument.
        if (status < 0) status = last_status;
    }
    if (!cmd.has_redirect) {
        *out += text;
    } else {
        int index = slot_file_index(cmd.redirect_path);
        // A target with no slot index, /dev/null, drops the text; with '>' a command without words
        // still empties the slot file.
        if (index >= 0) {
            if (cmd.append)
                dev->slot_files[index] += text;
            else
                dev->slot_files[index] = text;
        }
    }
    return status;
}

}  // namespace

device_state new_device_state(int slot) {
    device_state dev;
    // Each file holds the slot and a line feed, "3\n" for slot 3, while active_slot holds "3"
    // alone.
    for (std::string& content : dev.slot_files) content = std::to_string(slot) + "\n";
    dev.root_rw = 0;
    dev.modem_card_slot = slot;
    dev.modem_cfun = 1;
    dev.active_slot = std::to_string(slot);
    dev.reboots = 0;
    dev.commands = 0;
    return dev;
}

shell_result run_device_command(device_state* dev, const std::string& command_line) {
    shell_result result{"", 0, 0};
    // The count is taken before parsing, so lines with syntax errors count too.
    dev->commands += 1;
    std::vector<token> tokens;
    std::vector<simple_command> commands;
    if (!tokenize(command_line, &tokens) || !parse_commands(tokens, &commands)) {
        result.output = "sh: syntax error\n";
        result.status = 2;
        return result;
    }
    for (const simple_command& cmd : commands) {
        // A skipped command leaves the status unchanged: in "false && echo a || echo b", echo a is
        // skipped with status 1 still set, so echo b runs.
        if (cmd.joined_by == OP_AND && result.status != 0) continue;
        if (cmd.joined_by == OP_OR && result.status == 0) continue;
        command_control control = CONTINUE;
        result.status = run_simple(dev, cmd, result.status, &result.output, &control);
        if (control == STOP_REBOOT) result.rebooted = 1;
        if (control != CONTINUE) break;
    }
    return result;
}

void reboot_device(device_state* dev) {
    dev->reboots += 1;
    dev->root_rw = 0;
    // Only /etc/sim_esim decides the slot, and trimming turns "3\n" into "3"; modem_card_slot
    // keeps whatever it was last set to.
    dev->active_slot = trim_line_end(dev->slot_files[0]);
    // A modem starts at full function, whatever it was told before.
    dev->modem_cfun = 1;
}

std::string format_device_state(const device_state& dev) {
    std::string text;
    text += std::string("root file system: ") + (dev.root_rw ? "read-write" : "read-only") + "\n";
    // Trimming keeps each file's value on its own single line.
    for (int i = 0; i < SLOT_FILE_COUNT; ++i)
        text += std::string(SLOT_FILES[i]) + ": " + trim_line_end(dev.slot_files[i]) + "\n";
    text += "modem card slot: " + std::to_string(dev.modem_card_slot) + "\n";
    text += "modem functionality (CFUN): " + std::to_string(dev.modem_cfun) + "\n";
    text += "active slot: " + dev.active_slot + "\n";
    text += "reboots: " + std::to_string(dev.reboots) + "\n";
    text += "commands: " + std::to_string(dev.commands) + "\n";
    return text;
}
