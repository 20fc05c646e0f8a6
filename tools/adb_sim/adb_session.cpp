#include "adb_session.h"

const char* const DEVICE_BANNER =
    "device::ro.product.name=F30BPro;ro.product.model=ZTE F30B Pro;ro.product.device=F30BPro;";

namespace {

adb_message make_message(uint32_t command, uint32_t arg0, uint32_t arg1, const std::string& data) {
    return adb_message{command, arg0, arg1, data};
}

void answer_connect(adb_session* session, const adb_message& in, session_output* out) {
    session->host_max_data = in.arg1 == 0 ? 4096 : in.arg1;
    session->online = 0;
    if (session->mode == MODE_UNAUTHORIZED) {
        out->replies.push_back(make_message(A_AUTH, ADB_AUTH_TOKEN, 0, session->auth_token));
        return;
    }
    session->online = 1;
    out->replies.push_back(make_message(A_CNXN, A_VERSION, DEVICE_MAX_DATA, DEVICE_BANNER));
}

// A shell command: OKAY to open the stream, its output in one WRTE, then CLSE.
void open_shell(adb_session* session, device_state* dev, uint32_t host_id,
                const std::string& command, session_output* out) {
    uint32_t local_id = session->next_local_id++;
    out->commands.push_back(command);
    shell_result result = run_device_command(dev, command);
    out->device_changed = 1;
    out->replies.push_back(make_message(A_OKAY, local_id, host_id, ""));
    if (result.rebooted) {
        // The device goes down under the command: no output, no CLSE, the link just drops.
        out->rebooted = 1;
        return;
    }
    std::string output = result.output;
    // One WRTE, so no need to wait for the host's OKAY before the next; the commands of
    // this device never write more than a few lines.
    if (output.size() > session->host_max_data) output.resize(session->host_max_data);
    if (!output.empty()) out->replies.push_back(make_message(A_WRTE, local_id, host_id, output));
    out->replies.push_back(make_message(A_CLSE, local_id, host_id, ""));
}

void answer_open(adb_session* session, device_state* dev, const adb_message& in,
                 session_output* out) {
    std::string service = in.data;
    if (!service.empty() && service.back() == '\0') service.pop_back();
    if (service.compare(0, 6, "shell:") == 0) {
        open_shell(session, dev, in.arg0, service.substr(6), out);
    } else if (service.compare(0, 7, "reboot:") == 0) {
        // "adb reboot": same as the shell command, without a log line.
        out->replies.push_back(make_message(A_OKAY, session->next_local_id++, in.arg0, ""));
        reboot_device(dev);
        out->device_changed = 1;
        out->rebooted = 1;
    } else {
        // Unknown service: a CLSE with local id 0 refuses the OPEN.
        out->replies.push_back(make_message(A_CLSE, 0, in.arg0, ""));
    }
}

}  // namespace

adb_session new_adb_session(device_mode mode, const std::string& auth_token) {
    return adb_session{mode, 0, 4096, 1, auth_token};
}

void handle_adb_message(adb_session* session, device_state* dev, const adb_message& in,
                        session_output* out) {
    if (session->mode == MODE_OFFLINE) return;
    switch (in.command) {
    case A_CNXN:
        answer_connect(session, in, out);
        break;
    case A_AUTH:
        // A signature is never good enough: ask again, as a device that does not know the
        // host's key does. A public key would make a real device ask its user; nobody answers.
        if (session->mode == MODE_UNAUTHORIZED && in.arg0 == ADB_AUTH_SIGNATURE)
            out->replies.push_back(make_message(A_AUTH, ADB_AUTH_TOKEN, 0, session->auth_token));
        break;
    case A_OPEN:
        if (session->online) answer_open(session, dev, in, out);
        break;
    default:
        // OKAY and CLSE for the device's streams need no answer. WRTE (adb forwards its
        // standard input) can only reach a stream the device has already closed, and a
        // device ignores messages for streams it does not have. The rest is not simulated.
        break;
    }
}
