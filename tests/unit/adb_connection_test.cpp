#include "device_link/adb_connection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

device_state scan(const std::string &listing) {
  return scan_device_listing(listing.data(), listing.size());
}

TEST(DeviceStateOfLine, TakesTheWholeTextAfterTheLastTab) {
  struct {
    const char *line;
    device_state want;
  } cases[] = {
    {"0123456789ABCDEF\tdevice", STATE_DEVICE},
    {"127.0.0.1:5555\toffline", STATE_OFFLINE},
    {"serial\tunauthorized", STATE_UNAUTHORIZED},
    {"a\tb\tdevice", STATE_DEVICE},
    {"serial\tdevice\tusb:1-1", STATE_NONE},
    {"serial\tdevice ", STATE_NONE},
    {"serial\tDevice", STATE_NONE},
    {"serial\trecovery", STATE_NONE},
    {"serial device", STATE_NONE},
    {"serial\t", STATE_NONE},
    {"", STATE_NONE},
  };
  for (const auto &c : cases)
    EXPECT_EQ(device_state_of_line(c.line), c.want) << c.line;
}

TEST(ScanDeviceListing, DecidesOnTheOneDeviceLine) {
  struct {
    const char *name;
    std::string listing;
    device_state want;
  } cases[] = {
    {"ready", "List of devices attached\nSERIAL\tdevice\n\n", STATE_DEVICE},
    {"unauthorized", "List of devices attached\nSERIAL\tunauthorized\n\n", STATE_UNAUTHORIZED},
    {"offline", "List of devices attached\nSERIAL\toffline\n\n", STATE_OFFLINE},
    {"no device", "List of devices attached\n\n", STATE_NONE},
    {"empty output", "", STATE_NONE},
    {"header is never examined", "x\tdevice\n", STATE_NONE},
    {"crlf", "List of devices attached\r\nSERIAL\tdevice\r\n\r\n", STATE_DEVICE},
    {"no final newline", "List\nSERIAL\tdevice", STATE_DEVICE},
    {"unknown state", "List\nA\trecovery\n", STATE_NONE},
    {"daemon notices before header", "* daemon started\nList\nA\tdevice\n", STATE_DEVICE},
    {"lines without a tab are no devices", "List\nnote\nA\toffline\nmore\n", STATE_OFFLINE},
    {"bare cr ends the text", "List\nA\tdevice\rjunk\n", STATE_DEVICE},
    {"nul inside the line", std::string("List\nA\tdevice\0x\n", 15), STATE_DEVICE},
  };
  for (const auto &c : cases)
    EXPECT_EQ(scan(c.listing), c.want) << c.name;
}

TEST(ScanDeviceListing, MoreThanOneDeviceLineIsNeverReady) {
  // The device tool then refuses to pick one, whatever the states say.
  const char *cases[] = {
    "List\nA\tdevice\nB\tdevice\n\n",
    "List\nA\tdevice\nB\toffline\n",
    "List\nA\toffline\nB\tdevice\n",
    "List\nA\trecovery\nB\tdevice\n",
    "List\r\nA\tdevice\r\n\r\nB\tbootloader\r\n",
    "List\nA\tunauthorized\nB\t\nC\tdevice\n",
  };
  for (const char *listing : cases)
    EXPECT_EQ(scan(listing), STATE_SEVERAL_DEVICES) << listing;
}

TEST(ScanDeviceListing, OneUsbDeviceBesideEmulatorsAndNetworkDevicesIsTheDevice) {
  // (listing, verdict, serials named by a refusal)
  struct {
    const char *listing;
    device_state want;
    const char *serials;
  } cases[] = {
    {"List\nemulator-5554\tdevice\nR58M123\tdevice\n\n", STATE_DEVICE, ""},
    {"List\r\nR58M123\tdevice\r\n127.0.0.1:5585\tdevice\r\nemulator-5556\toffline\r\n", STATE_DEVICE, ""},
    {"List\nemulator-5554\tdevice\nR58M123\tunauthorized\n", STATE_UNAUTHORIZED, ""},
    {"List\n[::1]:5555\toffline\nR58M123\toffline\n", STATE_OFFLINE, ""},
    // Not an emulator's or a network device's serial: a USB device.
    {"List\nemulator-x\tdevice\nR58M123\tdevice\n", STATE_SEVERAL_DEVICES, "emulator-x、R58M123"},
    {"List\nhost:\tdevice\nR58M123\tdevice\n", STATE_SEVERAL_DEVICES, "host:、R58M123"},
    {"List\nA1\tdevice\nemulator-5554\tdevice\nB2\toffline\n", STATE_SEVERAL_DEVICES, "A1、B2"},
    {"List\nemulator-5554\tdevice\n10.0.0.2:5555\tdevice\n", STATE_SEVERAL_DEVICES,
     "emulator-5554、10.0.0.2:5555"},
    // What the console is shown of an odd serial.
    {"List\nA\x1b[2J\tdevice\nB b\tdevice\n", STATE_SEVERAL_DEVICES, "A??2J、B?b"},
  };
  for (const auto &c : cases) {
    device_listing found;
    EXPECT_EQ(scan_device_listing(c.listing, strlen(c.listing), &found), c.want) << c.listing;
    if (c.want == STATE_SEVERAL_DEVICES)
      EXPECT_STREQ(found.serials, c.serials) << c.listing;
    else
      EXPECT_EQ(found.address, USB_DEVICE) << c.listing;
  }
  // A lone device is addressed as before, whatever its serial.
  device_listing found;
  const char lone[] = "List\nemulator-5554\tdevice\n";
  EXPECT_EQ(scan_device_listing(lone, strlen(lone), &found), STATE_DEVICE);
  EXPECT_EQ(found.address, ONLY_DEVICE);
  // Many serials: as many as fit.
  std::string many = "List\n";
  for (int i = 0; i < 40; ++i)
    many += "SERIAL" + std::to_string(i) + "\tdevice\n";
  EXPECT_EQ(scan_device_listing(many.data(), many.size(), &found), STATE_SEVERAL_DEVICES);
  EXPECT_LT(strlen(found.serials), sizeof found.serials);
  EXPECT_EQ(std::string(found.serials).rfind("SERIAL0、SERIAL1、", 0), 0u);
}

TEST(ScanDeviceListing, LongLinesAreReadInPiecesThatEachCountAsALine) {
  // The 255-byte piece is dropped; its tail "\tdevice" is a line of its own.
  std::string listing = "List\n" + std::string(255, 'x') + "\tdevice\n";
  EXPECT_EQ(scan(listing), STATE_DEVICE);
  // A 300-byte header spills into a second piece, which is then examined.
  std::string header = std::string(255, 'h') + "\tdevice\n";
  EXPECT_EQ(scan(header), STATE_DEVICE);
  // Two pieces that each hold a tab are two device lines.
  std::string tabs = "List\n" + std::string(254, 'x') + "\t" + "y\tdevice\n";
  EXPECT_EQ(scan(tabs), STATE_SEVERAL_DEVICES);
}

}  // namespace
