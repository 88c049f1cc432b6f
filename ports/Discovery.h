#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

// What the system's device database (udev, or sysfs where udev does not run) says about one
// serial port or printer device. Filled by a TDeviceSource; everything else here only reads it,
// so the choosers' lists and the replug decision are plain functions of these records.
struct TDeviceRecord {
  std::string subsystem;  // "tty" (serial), "usbmisc" (USB printers) or "printer" (parallel)
  std::string sysname;    // the kernel name: ttyUSB0, ttyS0, rfcomm0, lp0
  std::string devnode;    // /dev/ttyUSB0, /dev/usb/lp0
  dev_t devnum = 0;
  bool isVirtual = false;          // no hardware of its own (consoles, ptys)
  std::vector<std::string> links;  // other names udev made for it: /dev/serial/by-id/...
  std::string driver;              // of what it hangs on: ftdi_sio, cdc_acm, usblp, port
  // The USB device it belongs to, when there is one.
  std::string vendorId, productId, manufacturer, product, serial;
  // Where it is plugged in: its USB interface by bus, port chain and interface ("1-2.4:1.0").
  std::string usbPath;
  std::string ieee1284Id;  // a printer's IEEE 1284 device ID: "MFG:...;MDL:...;"
  // A UART port's sysfs "type" ("0": no UART answered), "port" and "iomem_base".
  std::string uartType, ioPort, iomemBase;
  std::string btAddress, btChannel;  // the peer of a Bluetooth serial port
};

// One entry of a chooser's list. `text` goes into the field and is what gets opened; the rest
// is only shown in the drop-down.
struct TDeviceItem {
  std::string text;         // COM1, ttyUSB0, /dev/usb/lp0
  std::string description;  // maker and product, VID:PID, serial number, by-id name
  std::string details;      // longer, one fact a line: the device file, its by-id path, driver
  bool operator==(const TDeviceItem&) const = default;
};

struct TChooserLists {
  std::vector<TDeviceItem> serial;    // COM1..COM4, then the serial ports present
  std::vector<TDeviceItem> parallel;  // LPT1, LPT2, then the printer devices present
  bool operator==(const TChooserLists&) const = default;
};

// Both lists from the records: the fixed names first, a present device that one of them already
// names (ttyS0 is COM1, lp0 is LPT1) described on that item, every other one after them in
// natural order. Consoles, ptys and the phantom UART ports every PC kernel creates are left out.
TChooserLists BuildDeviceLists(const std::vector<TDeviceRecord>& records);

// The name a chooser opens this device by: COM1..COM4, LPT1, LPT2, the kernel name of a serial
// port (ttyUSB0), else the device file. Empty when the record is not a port or printer we list.
std::string ChooserText(const TDeviceRecord& record);

// True when `appeared` is the device `was` came from, plugged in again under whatever kernel
// name: the same /dev/serial/by-id name, or the same USB VID:PID and serial number. Without a
// serial number every adapter of a model looks alike: then only one plugged into the same USB
// port (the same path) with the same by-id name, or VID:PID, counts.
bool IsSameDevice(const TDeviceRecord& was, const TDeviceRecord& appeared);

// The udev events the lists and the replug care about.
struct TDeviceEvent {
  enum class TAction { Add, Remove, Change };
  TAction action = TAction::Add;
  TDeviceRecord record;
};

// Where device records and hot-plug events come from: udev in the program, a fake in tests.
class TDeviceSource {
 public:
  virtual ~TDeviceSource() = default;
  // Every serial port and printer device present now. Never throws: nothing found is empty.
  virtual std::vector<TDeviceRecord> Enumerate() = 0;
  // A descriptor that turns readable when events wait; -1 when there is no hot-plug here.
  virtual int EventFd() = 0;
  // The events waiting now; never blocks.
  virtual std::vector<TDeviceEvent> TakeEvents() = 0;
};

// The system's device database through libudev. Without a running udev (a container) it still
// lists what sysfs shows, without by-id names and without hot-plug events.
std::unique_ptr<TDeviceSource> NewUdevSource();
