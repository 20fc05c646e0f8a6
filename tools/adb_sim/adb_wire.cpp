/*
 * Converts ADB transport messages between their 24-byte headers plus data and in-memory structs.
 * Encoding fills in the length, byte-sum check and magic itself; decoding checks only the magic,
 * and take_adb_message adds the size limit and removes exactly one whole message from the front of
 * a receive buffer. The socket loop calls take_adb_message repeatedly on each connection's input
 * and sends encode_adb_message output back.
 */
#include "adb_wire.h"

namespace {

// Lowest byte first, for example 0x12345678 becomes 78 56 34 12.
void put_u32(std::string* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Builds the value from the highest byte down. The caller must ensure bytes has at least at + 4
// bytes.
uint32_t get_u32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
    return value;
}

}  // namespace

// Wraps modulo 2^32; each char is read as unsigned, so 0xff adds 255, not -1.
uint32_t adb_data_check(const std::string& data) {
    uint32_t sum = 0;
    for (char c : data) sum += static_cast<unsigned char>(c);
    return sum;
}

std::string encode_adb_header(const adb_header& header) {
    std::string out;
    put_u32(&out, header.command);
    put_u32(&out, header.arg0);
    put_u32(&out, header.arg1);
    put_u32(&out, header.data_length);
    put_u32(&out, header.data_check);
    put_u32(&out, header.magic);
    return out;
}

// Fields are written into out before the magic is checked, so out is filled even when 0 is
// returned for a bad magic.
int decode_adb_header(const std::string& bytes, adb_header* out) {
    if (bytes.size() < ADB_HEADER_SIZE) return 0;
    out->command = get_u32(bytes, 0);
    out->arg0 = get_u32(bytes, 4);
    out->arg1 = get_u32(bytes, 8);
    out->data_length = get_u32(bytes, 12);
    out->data_check = get_u32(bytes, 16);
    out->magic = get_u32(bytes, 20);
    return out->magic == (out->command ^ 0xffffffffu) ? 1 : 0;
}

std::string encode_adb_message(const adb_message& message) {
    adb_header header;
    header.command = message.command;
    header.arg0 = message.arg0;
    header.arg1 = message.arg1;
    header.data_length = static_cast<uint32_t>(message.data.size());
    header.data_check = adb_data_check(message.data);
    header.magic = message.command ^ 0xffffffffu;
    return encode_adb_header(header) + message.data;
}

// Order matters. Under 24 bytes gives 0 before the magic is read. The length limit is checked
// before waiting for data, so a corrupt length fails at once instead of stalling the connection.
// The buffer changes only when 1 is returned.
int take_adb_message(std::string* buffer, uint32_t max_data, adb_message* out) {
    if (buffer->size() < ADB_HEADER_SIZE) return 0;
    adb_header header;
    if (!decode_adb_header(*buffer, &header)) return -1;
    if (header.data_length > max_data) return -1;
    if (buffer->size() < ADB_HEADER_SIZE + header.data_length) return 0;
    out->command = header.command;
    out->arg0 = header.arg0;
    out->arg1 = header.arg1;
    out->data = buffer->substr(ADB_HEADER_SIZE, header.data_length);
    buffer->erase(0, ADB_HEADER_SIZE + header.data_length);
    return 1;
}

