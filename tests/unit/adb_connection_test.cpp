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

TEST(SerialIsUsb, OnlyAUsbDevicesSerialIsTheDevice) {
  struct {
    const char *serial;
    int usb;
  } cases[] = {
    {"0123456789ABCDEF", 1},
    {"R58M123", 1},
    {"emulator-5554", 0},
    {"emulator-x", 1},
    {"emulator-", 1},
    {"127.0.0.1:5555", 0},
    {"192.168.1.7:37215", 0},
    {"phone.lan:5555", 0},
    {"localhost:5555", 0},
    {"[::1]:5555", 0},
    {"[fe80::1%wlan0]:5555", 0},
    {"adb-R58M123-AbCdEf._adb-tls-connect._tcp", 0},
    {"adb-R58M123-AbCdEf._adb-tls-connect._tcp.", 0},
    {"adb-R58M123._adb._tcp", 0},
    // Shaped like host:port, but no host anyone connects to.
    {"0123:4567", 1},
    {"host:", 1},
    {":5555", 1},
    {"host:123456", 1},
    {"ho_st:5555", 1},
    {"[::1:5555", 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(serial_is_usb(c.serial, ""), c.usb) << c.serial;
  // The tests' loopback device, and only that one serial.
  EXPECT_EQ(serial_is_usb("127.0.0.1:20001", "127.0.0.1:20001"), 1);
  EXPECT_EQ(serial_is_usb("127.0.0.1:20002", "127.0.0.1:20001"), 0);
  EXPECT_EQ(serial_is_usb("127.0.0.1:2000", "127.0.0.1:20001"), 0);
}

TEST(ScanDeviceListing, OnlyAUsbDeviceIsEverTheDevice) {
  // (listing, verdict, address when one USB device decides, serials named)
  struct {
    const char *listing;
    device_state want;
    device_address address;
    const char *serials;
  } cases[] = {
    {"List\nemulator-5554\tdevice\nR58M123\tdevice\n\n", STATE_DEVICE, USB_DEVICE, ""},
    {"List\r\nR58M123\tdevice\r\n127.0.0.1:5585\tdevice\r\nemulator-5556\toffline\r\n", STATE_DEVICE,
     USB_DEVICE, ""},
    {"List\nemulator-5554\tdevice\nR58M123\tunauthorized\n", STATE_UNAUTHORIZED, USB_DEVICE, ""},
    {"List\n[::1]:5555\toffline\nR58M123\toffline\n", STATE_OFFLINE, USB_DEVICE, ""},
    {"List\nR58M123\tdevice\n", STATE_DEVICE, ONLY_DEVICE, ""},
    {"List\n0123:4567\tdevice\n", STATE_DEVICE, ONLY_DEVICE, ""},
    // Listed alone, an emulator or a network device is no device: the
    // listing names them, so that the user sees why.
    {"List\nemulator-5554\tdevice\n", STATE_NONE, ONLY_DEVICE, "emulator-5554"},
    {"List\n192.168.1.7:5555\tdevice\n\n", STATE_NONE, ONLY_DEVICE, "192.168.1.7:5555"},
    {"List\nadb-R58-x._adb-tls-connect._tcp\tdevice\n", STATE_NONE, ONLY_DEVICE,
     "adb-R58-x._adb-tls-connect._tcp"},
    {"List\nemulator-5554\tdevice\n10.0.0.2:5555\toffline\n", STATE_NONE, ONLY_DEVICE,
     "emulator-5554、10.0.0.2:5555"},
    // Two USB devices: named, and only they.
    {"List\nemulator-x\tdevice\nR58M123\tdevice\n", STATE_SEVERAL_DEVICES, ONLY_DEVICE, "emulator-x、R58M123"},
    {"List\nA1\tdevice\nemulator-5554\tdevice\nB2\toffline\n", STATE_SEVERAL_DEVICES, ONLY_DEVICE, "A1、B2"},
    // What the console is shown of an odd serial.
    {"List\nA\x1b[2J\tdevice\nB b\tdevice\n", STATE_SEVERAL_DEVICES, ONLY_DEVICE, "A??2J、B?b"},
  };
  for (const auto &c : cases) {
    device_listing found;
    EXPECT_EQ(scan_device_listing(c.listing, strlen(c.listing), &found), c.want) << c.listing;
    EXPECT_EQ(found.address, c.address) << c.listing;
    EXPECT_STREQ(found.serials, c.serials) << c.listing;
  }
}

TEST(ScanDeviceListing, EveryUsbSerialIsNamedShortenedOrCounted) {
  device_listing found;
  // A long serial is shortened, the rest of the list still follows.
  std::string listing = "List\n" + std::string(300, 'L') + "\tdevice\nB\tdevice\n";
  EXPECT_EQ(scan_device_listing(listing.data(), listing.size(), &found), STATE_SEVERAL_DEVICES);
  EXPECT_EQ(std::string(found.serials), std::string(37, 'L') + "...、B");
  // More than fit: as many as fit, then the number of them all.
  std::string many = "List\n";
  for (int i = 0; i < 60; ++i)
    many += "SERIAL" + std::to_string(i) + "\tdevice\nemulator-" + std::to_string(5554 + 2 * i) + "\tdevice\n";
  EXPECT_EQ(scan_device_listing(many.data(), many.size(), &found), STATE_SEVERAL_DEVICES);
  std::string named = found.serials;
  EXPECT_LT(named.size(), sizeof found.serials);
  EXPECT_EQ(named.rfind("SERIAL0、SERIAL1、", 0), 0u);
  EXPECT_EQ(named.find("emulator"), std::string::npos);
  EXPECT_EQ(named.substr(named.size() - strlen("等共60台")), "等共60台");
}

TEST(ScanDeviceListing, LinesAreReadWholeHoweverLong) {
  // A serial longer than any line buffer is still one device line.
  std::string listing = "List\n" + std::string(300, 'x') + "\tdevice\n";
  EXPECT_EQ(scan(listing), STATE_DEVICE);
  std::string two = listing + std::string(70000, 'y') + "\toffline\n";
  EXPECT_EQ(scan(two), STATE_SEVERAL_DEVICES);
  // A long header is passed over whole, tab and all.
  std::string header = std::string(300, 'h') + "\tdevice\n";
  EXPECT_EQ(scan(header), STATE_NONE);
  // A long network serial is still a network device's.
  std::string network = "List\n" + std::string(300, 'a') + ".lan:5555\tdevice\n";
  EXPECT_EQ(scan(network), STATE_NONE);
}

}  // namespace
