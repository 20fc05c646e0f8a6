// Wire format of the Android Debug Bridge transport: a 24-byte little-endian header
// (command, arg0, arg1, data length, data check, magic) followed by the data.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t A_CNXN = 0x4e584e43;
constexpr uint32_t A_AUTH = 0x48545541;
constexpr uint32_t A_OPEN = 0x4e45504f;
constexpr uint32_t A_OKAY = 0x59414b4f;
constexpr uint32_t A_CLSE = 0x45534c43;
constexpr uint32_t A_WRTE = 0x45545257;

/// Protocol version that lets both sides skip the data check; what current devices send.
constexpr uint32_t A_VERSION = 0x01000001;

/// arg0 values of AUTH.
constexpr uint32_t ADB_AUTH_TOKEN = 1;
constexpr uint32_t ADB_AUTH_SIGNATURE = 2;
constexpr uint32_t ADB_AUTH_RSAPUBLICKEY = 3;

constexpr size_t ADB_HEADER_SIZE = 24;

struct adb_header {
    uint32_t command;
    uint32_t arg0;
    uint32_t arg1;
    uint32_t data_length;
    uint32_t data_check;
    uint32_t magic;
};

struct adb_message {
    uint32_t command;
    uint32_t arg0;
    uint32_t arg1;
    std::string data;
};

/// Sum of the data bytes taken as unsigned, the check of protocol versions before A_VERSION.
uint32_t adb_data_check(const std::string& data);

/// The 24 header bytes, each field little-endian, written as given (magic included).
std::string encode_adb_header(const adb_header& header);

/// Reads the first 24 bytes of `bytes` into `out`. Returns 1 when there are 24 bytes and
/// the magic is the command XOR 0xffffffff, else 0.
int decode_adb_header(const std::string& bytes, adb_header* out);

/// Header (with length, byte-sum check and magic filled in) followed by the data.
std::string encode_adb_message(const adb_message& message);

/// Takes one whole message off the front of `buffer` into `out`.
/// Returns 1 when one was taken, 0 when more bytes are needed, -1 when the header is
/// corrupt (bad magic, or data longer than `max_data`); the buffer is left as it was then.
/// The data check is not verified: hosts send 0 there from A_VERSION on.
int take_adb_message(std::string* buffer, uint32_t max_data, adb_message* out);

