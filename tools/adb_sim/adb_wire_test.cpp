/*
 * Unit tests for the ADB wire codec, built around one fixed host CNXN: its header decodes to known
 * fields, encoding the same message reproduces its bytes exactly, and corrupted, truncated or
 * oversized copies of it show each return value of take_adb_message.
 */
#include "adb_wire.h"

#include <gtest/gtest.h>

namespace {

// A host's first CNXN as an older host sends it: version 0x01000000, max data 4096,
// data "host::\0" (7 bytes, byte sum 0x232).
const std::string HOST_CNXN(
    "CNXN\x00\x00\x00\x01\x00\x10\x00\x00\x07\x00\x00\x00\x32\x02\x00\x00\xbc\xb1\xa7\xb1"
    "host::\x00",
    31);

// Each byte counts 255, so two give 0x1fe.
TEST(AdbWire, DataCheckIsTheByteSum) {
    EXPECT_EQ(0u, adb_data_check(""));
    EXPECT_EQ(0x232u, adb_data_check(std::string("host::\0", 7)));
    // Bytes count as unsigned.
    EXPECT_EQ(0x1feu, adb_data_check("\xff\xff"));
}

TEST(AdbWire, DecodesAHeader) {
    adb_header header;
    ASSERT_EQ(1, decode_adb_header(HOST_CNXN, &header));
    EXPECT_EQ(A_CNXN, header.command);
    EXPECT_EQ(0x01000000u, header.arg0);
    EXPECT_EQ(4096u, header.arg1);
    EXPECT_EQ(7u, header.data_length);
    EXPECT_EQ(0x232u, header.data_check);
    EXPECT_EQ(0xb1a7b1bcu, header.magic);
}

TEST(AdbWire, EncodesAHeaderLittleEndian) {
    adb_header header{A_OKAY, 1, 0x12345678, 0, 0, A_OKAY ^ 0xffffffffu};
    EXPECT_EQ(std::string("OKAY\x01\x00\x00\x00\x78\x56\x34\x12\x00\x00\x00\x00"
                          "\x00\x00\x00\x00\xb0\xb4\xbe\xa6",
                          24),
              encode_adb_header(header));
}

TEST(AdbWire, EncodesAMessageWithLengthCheckAndMagic) {
    adb_message message{A_CNXN, 0x01000000, 4096, std::string("host::\0", 7)};
    EXPECT_EQ(HOST_CNXN, encode_adb_message(message));
}

// Byte 20 is the first byte of the magic; zeroing it breaks the command XOR relation, and the
// buffer must come back unchanged.
TEST(AdbWire, RejectsABadMagic) {
    std::string bytes = HOST_CNXN;
    bytes[20] = 0;
    adb_header header;
    EXPECT_EQ(0, decode_adb_header(bytes, &header));
    std::string buffer = bytes;
    adb_message message;
    EXPECT_EQ(-1, take_adb_message(&buffer, 4096, &message));
    EXPECT_EQ(bytes, buffer);
}

// One byte short of a header: not enough to decode.
TEST(AdbWire, RejectsAShortHeader) {
    adb_header header;
    EXPECT_EQ(0, decode_adb_header(HOST_CNXN.substr(0, 23), &header));
}

// Each prefix, the empty one included, returns 0 and leaves the buffer untouched. A whole message
// followed by 10 extra bytes gives one message and keeps those 10 bytes for the next call.
TEST(AdbWire, TakesWholeMessagesOnly) {
    adb_message message;
    for (size_t cut = 0; cut < HOST_CNXN.size(); ++cut) {
        std::string partial = HOST_CNXN.substr(0, cut);
        EXPECT_EQ(0, take_adb_message(&partial, 4096, &message)) << cut;
        EXPECT_EQ(cut, partial.size());
    }
    std::string two = HOST_CNXN + HOST_CNXN.substr(0, 10);
    ASSERT_EQ(1, take_adb_message(&two, 4096, &message));
    EXPECT_EQ(A_CNXN, message.command);
    EXPECT_EQ(std::string("host::\0", 7), message.data);
    EXPECT_EQ(HOST_CNXN.substr(0, 10), two);
}

TEST(AdbWire, DoesNotVerifyTheDataCheck) {
    // Hosts send 0 as the check from version 0x01000001 on.
    std::string bytes = HOST_CNXN;
    // Bytes 16 and 17 hold the check's low bytes; zeroing them must not stop the message from
    // being taken.
    bytes[16] = bytes[17] = 0;
    adb_message message;
    EXPECT_EQ(1, take_adb_message(&bytes, 4096, &message));
}

// Data of 7 bytes against a limit of 6 is refused, even though the whole message is in the buffer.
TEST(AdbWire, RejectsDataLongerThanTheLimit) {
    std::string bytes = HOST_CNXN;
    adb_message message;
    EXPECT_EQ(-1, take_adb_message(&bytes, 6, &message));
}

}  // namespace
