/*
 * Tests the pure side of device discovery: BuildDeviceLists turning device records into the serial
 * and parallel chooser lists, ChooserText picking the name an item opens by, and IsSameDevice
 * deciding whether a device that appeared is the one that went away. Small factory helpers fill
 * only the fields one kind of device carries, and variants copy a record and change one thing.
 * Case tables run as parameterized tests, named by their name field through PrintTo and the name
 * generator. A last test runs NewUdevSource on this machine and checks only what holds whatever is
 * attached.
 */
#include "Discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

using List = std::vector<std::string>;

// Keeps only each item's text, so whole lists compare against plain name lists; descriptions and
// tooltips are checked per item in RecordBecomesItem.
List Texts(const std::vector<TDeviceItem>& items) {
  List out;
  for (const TDeviceItem& item : items) out.push_back(item.text);
  return out;
}

// Every list starts with these names, even from no records at all.
const List kFixedSerial = {"COM1", "COM2", "COM3", "COM4"};
const List kFixedParallel = {"LPT1", "LPT2"};

// Without byId the record has no udev links, so the expected description and tooltip carry no
// by-id name (compare FtdiWithByIdLink and FtdiWithoutUdev).
TDeviceRecord Ftdi(bool byId) {
  TDeviceRecord r;
  r.subsystem = "tty";
  r.sysname = "ttyUSB0";
  r.devnode = "/dev/ttyUSB0";
  r.driver = "ftdi_sio";
  r.vendorId = "0403";
  r.productId = "6001";
  r.manufacturer = "FTDI";
  r.product = "FT232R USB UART";
  r.serial = "A50285BI";
  if (byId) {
    r.links = {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
               "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"};
  }
  return r;
}

TDeviceRecord UsbPrinter(std::string ieee1284Id) {
  TDeviceRecord r;
  r.subsystem = "usbmisc";
  r.sysname = "lp0";
  r.devnode = "/dev/usb/lp0";
  r.driver = "usblp";
  r.vendorId = "04b8";
  r.productId = "0e15";
  r.manufacturer = "EPSON";
  r.product = "TM-T20II";
  r.serial = "X5E1234567";
  r.ieee1284Id = std::move(ieee1284Id);
  return r;
}

// The cases show a UART with type "0", or with no type and no address, counted as phantom and
// listed nowhere.
TDeviceRecord Uart(std::string sysname, std::string type, std::string port,
                   std::string iomem = "0x0") {
  TDeviceRecord r;
  r.subsystem = "tty";
  r.devnode = "/dev/" + sysname;
  r.sysname = std::move(sysname);
  r.driver = "port";
  r.uartType = std::move(type);
  r.ioPort = std::move(port);
  r.iomemBase = std::move(iomem);
  return r;
}

// For devices whose listing depends only on subsystem and names, such as parallel ports and other
// usbmisc nodes.
TDeviceRecord Named(std::string subsystem, std::string sysname, std::string devnode) {
  TDeviceRecord r;
  r.subsystem = std::move(subsystem);
  r.sysname = std::move(sysname);
  r.devnode = std::move(devnode);
  return r;
}

// When want.text is empty, index is unused and the case instead checks the lists equal those built
// from no records.
struct TItemCase {
  const char* name;
  TDeviceRecord record;
  bool serial;        // which list the item lands in
  TDeviceItem want;   // empty text: listed nowhere
  std::size_t index;  // where in that list
};

// Marked virtual yet listed: the Bluetooth address and channel set it apart from VirtualConsole,
// which is virtual and not listed.
TDeviceRecord Rfcomm() {
  TDeviceRecord r = Named("tty", "rfcomm0", "/dev/rfcomm0");
  r.isVirtual = true;
  r.btAddress = "00:1A:7D:DA:71:13";
  r.btChannel = "1";
  return r;
}

TDeviceRecord Acm() {
  TDeviceRecord r = Named("tty", "ttyACM0", "/dev/ttyACM0");
  r.vendorId = "0483";
  r.productId = "5740";
  // The description then skips the missing parts: "Virtual COM Port, 0483:5740".
  r.product = "Virtual COM Port";  // no maker string, no serial number
  return r;
}

TDeviceRecord VirtualConsole() {
  TDeviceRecord r = Named("tty", "tty1", "/dev/tty1");
  r.isVirtual = true;
  return r;
}

// A record for a fixed name fills that slot, e.g. ttyS0 at index 0 as COM1 and lp1 at index 1 as
// LPT2. Any other record is appended after the fixed names: index 4 for serial, 2 for parallel.
// ttyS4 and lp2 have no fixed slot, so they are listed by kernel name and device file.
std::vector<TItemCase> ItemCases() {
  return {
      {"UsbPrinterNamedByIeee1284Id",
       UsbPrinter("MFG:EPSON;CMD:ESC/POS;MDL:TM-T20II;CLS:PRINTER;DES:EPSON TM-T20II;"),
       false,
       {"/dev/usb/lp0", "EPSON TM-T20II, 04b8:0e15, serial X5E1234567",
        "/dev/usb/lp0\ndriver usblp"},
       2},
      {"UsbPrinterLongIeee1284KeysWinOverUsbStrings",
       UsbPrinter("MANUFACTURER: Acme ;COMMAND SET:ESC/POS;MODEL:Acme R-80;"),
       false,
       {"/dev/usb/lp0", "Acme R-80, 04b8:0e15, serial X5E1234567", "/dev/usb/lp0\ndriver usblp"},
       2},
      {"FtdiWithByIdLink",
       Ftdi(true),
       true,
       {"ttyUSB0",
        "FTDI FT232R USB UART, 0403:6001, serial A50285BI, "
        "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
        "/dev/ttyUSB0\n/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n"
        "driver ftdi_sio"},
       4},
      {"FtdiWithoutUdev",
       Ftdi(false),
       true,
       {"ttyUSB0", "FTDI FT232R USB UART, 0403:6001, serial A50285BI",
        "/dev/ttyUSB0\ndriver ftdi_sio"},
       4},
      {"AcmWithoutMakerOrSerial",
       Acm(),
       true,
       {"ttyACM0", "Virtual COM Port, 0483:5740", "/dev/ttyACM0"},
       4},
      {"BluetoothPort",
       Rfcomm(),
       true,
       {"rfcomm0", "Bluetooth serial, 00:1A:7D:DA:71:13, channel 1", "/dev/rfcomm0"},
       4},
      {"RealUartDescribesItsComName",
       Uart("ttyS0", "4", "0x3F8"),
       true,
       {"COM1", "UART 16550A, I/O 0x3F8", "/dev/ttyS0\ndriver port"},
       0},
      {"RealUartBeyondCom4ByKernelName",
       Uart("ttyS4", "14", "0x0", "0xFE020000"),
       true,
       {"ttyS4", "UART NS16550A, memory 0xFE020000", "/dev/ttyS4\ndriver port"},
       4},
      {"PhantomLegacyUartAddsNothing", Uart("ttyS1", "0", "0x2F8"), true, {}, 0},
      {"PhantomSpareUartIsNotListed", Uart("ttyS9", "0", "0x0"), true, {}, 0},
      {"UartWithoutTypeOrAddressIsPhantom", Uart("ttyS7", "", ""), true, {}, 0},
      {"VirtualConsoleIsNotListed", VirtualConsole(), true, {}, 0},
      {"ParallelPortDescribesItsLptName",
       Named("printer", "lp1", "/dev/lp1"),
       false,
       {"LPT2", "parallel port", "/dev/lp1"},
       1},
      {"ThirdParallelPortByDeviceFile",
       Named("printer", "lp2", "/dev/lp2"),
       false,
       {"/dev/lp2", "parallel port", "/dev/lp2"},
       2},
      {"OtherUsbMiscDeviceIsNotListed",
       Named("usbmisc", "hiddev0", "/dev/usb/hiddev0"),
       false,
       {},
       0},
  };
}

// gtest prints a failing case through this, so the case name shows instead of a byte dump.
void PrintTo(const TItemCase& c, std::ostream* os) { *os << c.name; }

class DeviceItemTest : public ::testing::TestWithParam<TItemCase> {};

TEST_P(DeviceItemTest, RecordBecomesItem) {
  const TItemCase& c = GetParam();
  const TChooserLists lists = BuildDeviceLists({c.record});
  const std::vector<TDeviceItem>& mine = c.serial ? lists.serial : lists.parallel;
  const std::vector<TDeviceItem>& other = c.serial ? lists.parallel : lists.serial;
  // A record for one list must leave the other list at exactly its fixed names.
  EXPECT_EQ(Texts(other), c.serial ? kFixedParallel : kFixedSerial);
  EXPECT_EQ(ChooserText(c.record), c.want.text);
  if (c.want.text.empty()) {
    EXPECT_EQ(lists, BuildDeviceLists({}));
    return;
  }
  ASSERT_LT(c.index, mine.size());
  EXPECT_EQ(mine[c.index], c.want);
  const std::size_t fixed = c.serial ? kFixedSerial.size() : kFixedParallel.size();
  // A record filling a fixed slot adds nothing: COM1 at index 0 keeps the size at max(4, 1) = 4,
  // while ttyUSB0 at index 4 makes it 5.
  EXPECT_EQ(mine.size(), std::max(fixed, c.index + 1));
}

INSTANTIATE_TEST_SUITE_P(Records, DeviceItemTest, ::testing::ValuesIn(ItemCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Input order is scrambled and usb2 is given twice. ttyUSB2 still comes before ttyUSB10, though
// "1" sorts before "2" as text. The duplicate is listed once, ttyS0 merges into COM1, and the
// virtual console is dropped.
TEST(DeviceListsTest, FixedNamesFirstThenNaturalOrderWithoutDuplicates) {
  EXPECT_EQ(Texts(BuildDeviceLists({}).serial), kFixedSerial);
  EXPECT_EQ(Texts(BuildDeviceLists({}).parallel), kFixedParallel);

  TDeviceRecord usb10 = Ftdi(false);
  usb10.sysname = "ttyUSB10";
  usb10.devnode = "/dev/ttyUSB10";
  TDeviceRecord usb2 = Ftdi(false);
  usb2.sysname = "ttyUSB2";
  usb2.devnode = "/dev/ttyUSB2";
  TDeviceRecord lp1 = UsbPrinter("");
  lp1.sysname = "lp1";
  lp1.devnode = "/dev/usb/lp1";
  const TChooserLists lists =
      BuildDeviceLists({usb10, Named("printer", "lp2", "/dev/lp2"), usb2,
                        Uart("ttyS0", "4", "0x3F8"), lp1, UsbPrinter(""), usb2, VirtualConsole()});
  EXPECT_EQ(Texts(lists.serial), (List{"COM1", "COM2", "COM3", "COM4", "ttyUSB2", "ttyUSB10"}));
  EXPECT_EQ(Texts(lists.parallel),
            (List{"LPT1", "LPT2", "/dev/usb/lp0", "/dev/usb/lp1", "/dev/lp2"}));
}

// A node outside /dev opens by its full path, not its kernel name, which lets the pty-based window
// tests point the chooser at a temp link.
TEST(DeviceListsTest, SerialPortOutsideDevOpensByItsFile) {
  TDeviceRecord r = Ftdi(false);
  r.devnode = "/tmp/adapter";
  EXPECT_EQ(ChooserText(r), "/tmp/adapter");
}

struct TSameCase {
  const char* name;
  TDeviceRecord was;
  TDeviceRecord appeared;
  bool same;
};

// Besides the new kernel name, every by-path link gets a suffix so it no longer matches, leaving
// only by-id, serial and USB port to decide.
TDeviceRecord Renamed(TDeviceRecord r, const std::string& sysname) {
  r.sysname = sysname;
  r.devnode = "/dev/" + sysname;
  for (std::string& link : r.links) {
    if (link.find("/by-path/") != std::string::npos) link += "-moved";
  }
  return r;
}

TDeviceRecord WithLinks(TDeviceRecord r, std::vector<std::string> links) {
  r.links = std::move(links);
  return r;
}

TDeviceRecord WithSerial(TDeviceRecord r, std::string serial) {
  r.serial = std::move(serial);
  return r;
}

// A cheap adapter without a serial number (CH340) in a USB port: all of its model share the
// by-id name.
TDeviceRecord Ch340(std::string usbPath, bool byId) {
  TDeviceRecord r = Ftdi(false);
  r.driver = "ch341-uart";
  r.vendorId = "1a86";
  r.productId = "7523";
  r.serial.clear();
  // With no serial number, this port path is what keeps two adapters of the same model apart.
  r.usbPath = std::move(usbPath);
  if (byId) r.links = {"/dev/serial/by-id/usb-1a86_USB_Serial-if00-port0"};
  return r;
}

// port0 and port1 share vendor, product and serial and differ only in their by-id link, so when
// both sides have by-id links those decide over the serial. When only one side has them, the
// serial decides instead.
std::vector<TSameCase> SameCases() {
  const TDeviceRecord port0 =
      WithLinks(Ftdi(false), {"/dev/serial/by-id/usb-FTDI_Quad_X1-if00-port0"});
  const TDeviceRecord port1 =
      WithLinks(Ftdi(false), {"/dev/serial/by-id/usb-FTDI_Quad_X1-if01-port0"});
  return {
      {"SameByIdUnderNewKernelName", Ftdi(true), Renamed(Ftdi(true), "ttyUSB1"), true},
      {"OtherPortOfTheSameAdapter", port0, Renamed(port1, "ttyUSB1"), false},
      {"SameVidPidSerialWithoutUdev", Ftdi(false), Renamed(Ftdi(false), "ttyUSB3"), true},
      {"ByIdOnOneSideOnlyFallsBackToSerial", Ftdi(true), Renamed(Ftdi(false), "ttyUSB3"), true},
      {"OtherSerialNumber", Ftdi(false), WithSerial(Ftdi(false), "B7781Q"), false},
      {"NoSerialNumberIsNoProof", WithSerial(Ftdi(false), ""), WithSerial(Ftdi(false), ""), false},
      // Without a serial number only the same USB port tells the printer's cable from a scale's.
      {"NoSerialSameByIdSameUsbPort", Ch340("1-2:1.0", true),
       Renamed(Ch340("1-2:1.0", true), "ttyUSB1"), true},
      {"NoSerialSameByIdOtherUsbPort", Ch340("1-2:1.0", true),
       Renamed(Ch340("1-3.1:1.0", true), "ttyUSB1"), false},
      {"NoSerialSameVidPidSameUsbPortWithoutUdev", Ch340("1-2:1.0", false),
       Renamed(Ch340("1-2:1.0", false), "ttyUSB1"), true},
      {"NoSerialSameVidPidOtherUsbPortWithoutUdev", Ch340("1-2:1.0", false),
       Renamed(Ch340("1-3:1.0", false), "ttyUSB1"), false},
      {"NoSerialOtherModelSameUsbPort", Ch340("1-2:1.0", false),
       WithSerial(Renamed(Ftdi(false), "ttyUSB1"), ""), false},
      {"NoSerialNoUsbPathIsNoProof", Ch340("", true), Ch340("", true), false},
      {"SerialNumberNeedsNoSameUsbPort",
       [] {
         TDeviceRecord r = Ftdi(true);
         r.usbPath = "1-2:1.0";
         return r;
       }(),
       [] {
         TDeviceRecord r = Renamed(Ftdi(true), "ttyUSB1");
         r.usbPath = "1-4:1.0";
         return r;
       }(),
       true},
      {"SerialNumberOnOneSideOnly", Ch340("1-2:1.0", false),
       WithSerial(Ch340("1-2:1.0", false), "X1"), false},
      {"OtherKindOfDevice", Ftdi(false),
       [] {
         // Same vendor, product and serial as the FTDI, but in the usbmisc subsystem, so a
         // different kind of device.
         TDeviceRecord r = UsbPrinter("");
         r.vendorId = "0403";
         r.productId = "6001";
         r.serial = "A50285BI";
         return r;
       }(),
       false},
  };
}

void PrintTo(const TSameCase& c, std::ostream* os) { *os << c.name; }

class SameDeviceTest : public ::testing::TestWithParam<TSameCase> {};

// Both argument orders must agree, so the decision cannot depend on which record was the one that
// went.
TEST_P(SameDeviceTest, Decides) {
  const TSameCase& c = GetParam();
  EXPECT_EQ(IsSameDevice(c.was, c.appeared), c.same);
  EXPECT_EQ(IsSameDevice(c.appeared, c.was), c.same);
}

INSTANTIATE_TEST_SUITE_P(Replug, SameDeviceTest, ::testing::ValuesIn(SameCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever this machine has, or nothing at all (no udev in a container): the lists start with
// the fixed names, every other item opens by a name, and nothing blocks or throws.
TEST(LiveDevicesTest, EnumeratesThisMachine) {
  // May find no devices at all, so the checks below hold for any machine.
  const std::unique_ptr<TDeviceSource> source = NewUdevSource();
  const std::vector<TDeviceRecord> records = source->Enumerate();
  const TChooserLists lists = BuildDeviceLists(records);
  ASSERT_GE(lists.serial.size(), kFixedSerial.size());
  ASSERT_GE(lists.parallel.size(), kFixedParallel.size());
  const List serial = Texts(lists.serial);
  const List parallel = Texts(lists.parallel);
  // Taking the first four and first two is in range only because of the size asserts above.
  EXPECT_EQ(List(serial.begin(), serial.begin() + 4), kFixedSerial);
  EXPECT_EQ(List(parallel.begin(), parallel.begin() + 2), kFixedParallel);
  // Any record that gets a chooser text is opened by a name, so it needs a device node.
  for (const TDeviceRecord& r : records) {
    if (!ChooserText(r).empty()) {
      EXPECT_FALSE(r.devnode.empty()) << r.sysname;
    }
  }
  // TakeEvents is called only when there is a descriptor to watch; a negative value means there is
  // no event source.
  if (source->EventFd() >= 0) {
    EXPECT_NO_THROW(source->TakeEvents());
  }
}

}  // namespace
