/*
 * Unit tests for the device side of one connection, run without sockets: each test builds a
 * session and a fresh device state, feeds host messages through handle_adb_message and checks the
 * replies, the recorded commands and the device counters. Fixed byte strings are first parsed with
 * the wire decoder, and replies are encoded back, so the tests also check the exact bytes the
 * device would send. Most tests feed HOST_CNXN first, because an OPEN is ignored until the session
 * is online.
 */
#include "adb_session.h"

#include <gtest/gtest.h>

namespace {

// The host's first CNXN as adb 29 sends it (version 0x01000001, max data 1 MiB); the
// data is shortened, the device reads only arg1.
const std::string HOST_CNXN(
    "CNXN\x01\x00\x00\x01\x00\x00\x10\x00\x07\x00\x00\x00\x32\x02\x00\x00\xbc\xb1\xa7\xb1"
    "host::\x00",
    31);

// OPEN from host stream 5 of the service "shell:echo hi\0" (14 bytes).
const std::string OPEN_ECHO(
    "OPEN\x05\x00\x00\x00\x00\x00\x00\x00\x0e\x00\x00\x00\x00\x00\x00\x00\xb0\xaf\xba\xb1"
    "shell:echo hi\x00",
    38);

// What the device sends back: OKAY(1, 5), WRTE(1, 5, "hi\n"), CLSE(1, 5).
const std::string OKAY_1_5(
    "OKAY\x01\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xb0\xb4\xbe\xa6", 24);
// The fourth header field is 3, the length of "hi\n"; its byte sum is the data check that
// encode_adb_message fills in.
const std::string WRTE_1_5_HI(
    "WRTE\x01\x00\x00\x00\x05\x00\x00\x00\x03\x00\x00\x00\xdb\x00\x00\x00\xa8\xad\xab\xba"
    "hi\n",
    27);
// Ends stream 1 right after its single WRTE; the device does not wait for the host's OKAY first.
const std::string CLSE_1_5(
    "CLSE\x01\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xbc\xb3\xac\xba", 24);

// Decodes exactly one message. The empty-buffer check fails if a constant holds trailing bytes or
// is cut short, and DEVICE_MAX_DATA as the limit accepts any data these tests use.
adb_message parse(const std::string& bytes) {
    std::string buffer = bytes;
    adb_message message{0, 0, 0, ""};
    EXPECT_EQ(1, take_adb_message(&buffer, DEVICE_MAX_DATA, &message));
    EXPECT_TRUE(buffer.empty());
    return message;
}

// Concatenates the encoded replies in order, which is how the socket loop sends them, so a test
// can compare against the wire bytes.
std::string encode_all(const session_output& out) {
    std::string bytes;
    for (const adb_message& reply : out.replies) bytes += encode_adb_message(reply);
    return bytes;
}

// Builds a zeroed output per call, so each result shows only what that one message caused.
session_output feed(adb_session* session, device_state* dev, const std::string& bytes) {
    session_output out{{}, {}, 0, 0};
    handle_adb_message(session, dev, parse(bytes), &out);
    return out;
}

// The device's CNXN reply reports the device's own version and limit, while the session records
// the host's limit from arg1 of its CNXN.
TEST(AdbSession, AnswersConnectWithConnect) {
    adb_session session = new_adb_session(MODE_DEVICE, "");
    device_state dev = new_device_state(0);
    session_output out = feed(&session, &dev, HOST_CNXN);
    ASSERT_EQ(1u, out.replies.size());
    const adb_message& reply = out.replies[0];
    EXPECT_EQ(A_CNXN, reply.command);
    EXPECT_EQ(A_VERSION, reply.arg0);
    EXPECT_EQ(DEVICE_MAX_DATA, reply.arg1);
    EXPECT_EQ(0, reply.data.compare(0, 8, "device::"));
    EXPECT_EQ(std::string::npos, reply.data.find("shell_v2"));
    EXPECT_EQ(1, session.online);
    EXPECT_EQ(0x100000u, session.host_max_data);

    std::string bytes = encode_all(out);
    // The first 12 bytes are the command, A_VERSION and DEVICE_MAX_DATA, each little-endian.
    EXPECT_EQ(std::string("CNXN\x01\x00\x00\x01\x00\x00\x04\x00", 12), bytes.substr(0, 12));
    // The magic depends only on the command, so a device CNXN carries the same four magic bytes as
    // the host's CNXN.
    EXPECT_EQ(std::string("\xbc\xb1\xa7\xb1", 4), bytes.substr(20, 4));
}

// next_local_id starts at 1, so the first stream gets local id 1, paired with the host's id 5 from
// OPEN_ECHO.
TEST(AdbSession, RunsAShellCommand) {
    adb_session session = new_adb_session(MODE_DEVICE, "");
    device_state dev = new_device_state(0);
    feed(&session, &dev, HOST_CNXN);
    session_output out = feed(&session, &dev, OPEN_ECHO);
    EXPECT_EQ(OKAY_1_5 + WRTE_1_5_HI + CLSE_1_5, encode_all(out));
    ASSERT_EQ(1u, out.commands.size());
    EXPECT_EQ("echo hi", out.commands[0]);
    EXPECT_EQ(0, out.rebooted);
    EXPECT_EQ(1, dev.commands);
}

// A command with empty output gets OKAY then CLSE with no WRTE between them; the test expects the
// redirect to change dev.slot_files[1] and to mark the device as changed.
TEST(AdbSession, CommandWithoutOutputSendsNoWrite) {
    adb_session session = new_adb_session(MODE_DEVICE, "");
    device_state dev = new_device_state(0);
    feed(&session, &dev, HOST_CNXN);
    session_output out{{}, {}, 0, 0};
    handle_adb_message(&session, &dev,
                       adb_message{A_OPEN, 7, 0, std::string("shell:echo 3 > /etc_rw/sim_esim\0", 32)},
                       &out);
    ASSERT_EQ(2u, out.replies.size());
    EXPECT_EQ(A_OKAY, out.replies[0].command);
    EXPECT_EQ(A_CLSE, out.replies[1].command);
    EXPECT_EQ(1u, out.replies[1].arg0);
    EXPECT_EQ(7u, out.replies[1].arg1);
    EXPECT_EQ("echo 3 > /etc_rw/sim_esim", out.commands[0]);
    EXPECT_EQ("3\n", dev.slot_files[1]);
    EXPECT_EQ(1, out.device_changed);
}

// Each OPEN takes the next local id, so a second stream on the same session gets 2, not 1 again.
TEST(AdbSession, StreamsGetNewIds) {
    adb_session session = new_adb_session(MODE_DEVICE, "");
    device_state dev = new_device_state(0);
    feed(&session, &dev, HOST_CNXN);
    feed(&session, &dev, OPEN_ECHO);
    session_output out = feed(&session, &dev, OPEN_ECHO);
    EXPECT_EQ(2u, out.replies[0].arg0);
}

// A shell "reboot" yields only the OKAY: no CLSE, since the link drops. The command is still
// recorded for the log.
TEST(AdbSession, RebootAnswersOkayAndDrops) {
    adb_session session = new_adb_session(MODE_DEVICE, "");
    device_state dev = new_device_state(0);
    feed(&session, &dev, HOST_CNXN);
    session_output out{{}, {}, 0, 0};
    handle_adb_message(&session, &dev, adb_message{A_OPEN, 9, 0, std::string("shell:reboot\0", 13)},
                       &out);
    ASSERT_EQ(1u, out.replies.size());
    EXPECT_EQ(A_OKAY, out.replies[0].command);
    EXPECT_EQ(1, out.rebooted);
    EXPECT_EQ(1, dev.reboots);
    EXPECT_EQ("reboot", out.commands[0]);
}

// The "reboot:" service restarts the device just as the shell command does, but records no
// command, so nothing reaches the log.
TEST(AdbSession, AdbRebootRestartsTheDevice) {
    adb_session session = new_adb_session(MODE_DEVICE, "");
    device_state dev = new_device_state(0);
    feed(&session, &dev, HOST_CNXN);
    session_output out{{}, {}, 0, 0};
    handle_adb_message(&session, &dev, adb_message{A_OPEN, 3, 0, std::string("reboot:\0", 8)}, &out);
    ASSERT_EQ(1u, out.replies.size());
    EXPECT_EQ(A_OKAY, out.replies[0].command);
    EXPECT_EQ(1, out.rebooted);
    EXPECT_EQ(1, dev.reboots);
    EXPECT_TRUE(out.commands.empty());
}

// Refusal is a CLSE whose local id is 0 and whose remote id echoes the host's id from the OPEN.
TEST(AdbSession, RefusesUnknownServices) {
    adb_session session = new_adb_session(MODE_DEVICE, "");
    device_state dev = new_device_state(0);
    feed(&session, &dev, HOST_CNXN);
    session_output out{{}, {}, 0, 0};
    handle_adb_message(&session, &dev, adb_message{A_OPEN, 4, 0, std::string("sync:\0", 6)}, &out);
    ASSERT_EQ(1u, out.replies.size());
    EXPECT_EQ(A_CLSE, out.replies[0].command);
    EXPECT_EQ(0u, out.replies[0].arg0);
    EXPECT_EQ(4u, out.replies[0].arg1);
    EXPECT_TRUE(out.commands.empty());
}

// online is 0 until the CNXN is answered, so this OPEN gets no reply and runs nothing.
TEST(AdbSession, IgnoresOpenBeforeConnect) {
    adb_session session = new_adb_session(MODE_DEVICE, "");
    device_state dev = new_device_state(0);
    session_output out = feed(&session, &dev, OPEN_ECHO);
    EXPECT_TRUE(out.replies.empty());
    EXPECT_TRUE(out.commands.empty());
}

// The token is 20 bytes, matching the data length in the expected AUTH header. A signature earns
// another AUTH TOKEN; a public key gets no reply at all; and since online stays 0, a later OPEN
// runs nothing.
TEST(AdbSession, UnauthorizedAsksForAuthForever) {
    const std::string token = "0123456789abcdefghij";
    adb_session session = new_adb_session(MODE_UNAUTHORIZED, token);
    device_state dev = new_device_state(0);
    session_output out = feed(&session, &dev, HOST_CNXN);
    ASSERT_EQ(1u, out.replies.size());
    EXPECT_EQ(std::string("AUTH\x01\x00\x00\x00\x00\x00\x00\x00\x14\x00\x00\x00", 16),
              encode_adb_message(out.replies[0]).substr(0, 16));
    EXPECT_EQ(token, out.replies[0].data);

    session_output after_signature{{}, {}, 0, 0};
    handle_adb_message(&session, &dev, adb_message{A_AUTH, ADB_AUTH_SIGNATURE, 0, std::string(256, 's')},
                       &after_signature);
    ASSERT_EQ(1u, after_signature.replies.size());
    EXPECT_EQ(A_AUTH, after_signature.replies[0].command);
    EXPECT_EQ(ADB_AUTH_TOKEN, after_signature.replies[0].arg0);

    session_output after_key{{}, {}, 0, 0};
    handle_adb_message(&session, &dev, adb_message{A_AUTH, ADB_AUTH_RSAPUBLICKEY, 0, "key"}, &after_key);
    EXPECT_TRUE(after_key.replies.empty());

    session_output after_open = feed(&session, &dev, OPEN_ECHO);
    EXPECT_TRUE(after_open.replies.empty());
    EXPECT_EQ(0, dev.commands);
}

// Offline mode returns before looking at the message, so even the CNXN gets no answer.
TEST(AdbSession, OfflineNeverAnswers) {
    adb_session session = new_adb_session(MODE_OFFLINE, "");
    device_state dev = new_device_state(0);
    EXPECT_TRUE(feed(&session, &dev, HOST_CNXN).replies.empty());
    EXPECT_TRUE(feed(&session, &dev, OPEN_ECHO).replies.empty());
}

}  // namespace
