#include "Discovery.h"

#include <libudev.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <tuple>

namespace {

constexpr int kFixedSerial = 4;    // COM1..COM4
constexpr int kFixedParallel = 2;  // LPT1, LPT2

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// The number at the end of a kernel name (ttyS12 -> 12); -1 when there is none.
long TrailingNumber(std::string_view name) {
  std::size_t start = name.size();
  while (start > 0 && std::isdigit(static_cast<unsigned char>(name[start - 1]))) --start;
  if (start == name.size() || name.size() - start > 9) return -1;
  return std::strtol(std::string(name.substr(start)).c_str(), nullptr, 10);
}

// A sysfs number such as "0x3F8" or "0"; 0 when empty or not a number.
unsigned long SysfsNumber(const std::string& text) {
  return text.empty() ? 0 : std::strtoul(text.c_str(), nullptr, 0);
}

// Serial core keeps every UART port the driver was told of, answered or not: a port whose
// probe found nothing has type 0 (unknown), and the spare 8250 slots have no address at all.
bool IsPhantomUart(const TDeviceRecord& r) {
  if (!r.uartType.empty()) return SysfsNumber(r.uartType) == 0;
  return StartsWith(r.sysname, "ttyS") && SysfsNumber(r.ioPort) == 0 &&
         SysfsNumber(r.iomemBase) == 0;
}

bool IsListedSerial(const TDeviceRecord& r) {
  if (r.subsystem != "tty" || r.devnode.empty()) return false;
  if (StartsWith(r.sysname, "rfcomm")) return true;  // virtual in sysfs, real to the user
  if (r.isVirtual) return false;
  return !IsPhantomUart(r);
}

bool IsListedPrinter(const TDeviceRecord& r) {
  return (r.subsystem == "usbmisc" || r.subsystem == "printer") && StartsWith(r.sysname, "lp") &&
         !r.devnode.empty();
}

std::string Trim(std::string_view s) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// One field of an IEEE 1284 device ID ("MFG:EPSON;CMD:ESC/POS;MDL:TM-T20II;"), by any of its
// names; keys are matched without regard to case.
std::string Ieee1284Field(std::string_view id, std::initializer_list<std::string_view> keys) {
  while (!id.empty()) {
    const std::size_t end = std::min(id.find(';'), id.size());
    const std::string_view field = id.substr(0, end);
    id.remove_prefix(std::min(end + 1, id.size()));
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = Trim(field.substr(0, colon));
    for (std::string_view want : keys) {
      if (key.size() == want.size() && StartsWithNoCase(key, want)) {
        return Trim(field.substr(colon + 1));
      }
    }
  }
  return {};
}

// "FTDI" and "FT232R USB UART" read as "FTDI FT232R USB UART"; a model that already names its
// maker is not repeated.
std::string MakerAndModel(const std::string& maker, const std::string& model) {
  if (maker.empty()) return model;
  if (model.empty()) return maker;
  if (StartsWithNoCase(model, maker)) return model;
  return maker + ' ' + model;
}

std::string FileName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> ByIdLinks(const TDeviceRecord& r) {
  std::vector<std::string> out;
  for (const std::string& link : r.links) {
    if (link.find("/by-id/") != std::string::npos) out.push_back(link);
  }
  return out;
}

// The kernel's names for the UART types a serial card is likely to have.
std::string UartName(const std::string& type) {
  static constexpr std::string_view kNames[] = {
      "",      "8250",     "16450",  "16550", "16550A", "Cirrus", "16650",    "16650V2",
      "16750", "Startech", "16C950", "16654", "16850",  "RSA",    "NS16550A", "XScale"};
  const unsigned long n = SysfsNumber(type);
  if (n > 0 && n < std::size(kNames)) return "UART " + std::string(kNames[n]);
  return "UART";
}

void Append(std::string& out, const std::string& part) {
  if (part.empty()) return;
  if (!out.empty()) out += ", ";
  out += part;
}

TDeviceItem ItemOf(const TDeviceRecord& r, std::string text) {
  TDeviceItem item;
  item.text = std::move(text);
  std::string& d = item.description;
  if (!r.ieee1284Id.empty()) {
    const std::string maker = Ieee1284Field(r.ieee1284Id, {"MFG", "MANUFACTURER"});
    const std::string model = Ieee1284Field(r.ieee1284Id, {"MDL", "MODEL"});
    Append(d, MakerAndModel(maker, model));
  }
  if (d.empty()) Append(d, MakerAndModel(r.manufacturer, r.product));
  if (!r.vendorId.empty() || !r.productId.empty()) Append(d, r.vendorId + ':' + r.productId);
  if (!r.serial.empty()) Append(d, "serial " + r.serial);
  if (StartsWith(r.sysname, "rfcomm")) {
    Append(d, "Bluetooth serial");
    Append(d, r.btAddress);
    if (!r.btChannel.empty()) Append(d, "channel " + r.btChannel);
  } else if (r.subsystem == "tty" && r.vendorId.empty() && !r.uartType.empty()) {
    Append(d, UartName(r.uartType));
    if (SysfsNumber(r.ioPort) != 0) {
      Append(d, "I/O " + r.ioPort);
    } else if (SysfsNumber(r.iomemBase) != 0) {
      Append(d, "memory " + r.iomemBase);
    }
  } else if (r.subsystem == "printer") {
    Append(d, "parallel port");
  }
  const std::vector<std::string> byId = ByIdLinks(r);
  if (!byId.empty()) Append(d, FileName(byId.front()));

  item.details = r.devnode;
  for (const std::string& link : byId) item.details += '\n' + link;
  if (!r.driver.empty()) item.details += "\ndriver " + r.driver;
  return item;
}

TDeviceItem FixedItem(std::string text, std::string devnode) {
  return TDeviceItem{std::move(text), {}, std::move(devnode)};
}

// Natural order: ttyUSB2 before ttyUSB10; USB printers before parallel ports.
auto SortKey(const TDeviceRecord& r) {
  std::size_t digits = r.sysname.size();
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(r.sysname[digits - 1]))) --digits;
  return std::tuple(r.subsystem == "printer", r.sysname.substr(0, digits),
                    TrailingNumber(r.sysname), r.sysname);
}

}  // namespace

std::string ChooserText(const TDeviceRecord& r) {
  const long n = TrailingNumber(r.sysname);
  if (IsListedSerial(r)) {
    if (r.sysname == "ttyS" + std::to_string(n) && n >= 0 && n < kFixedSerial) {
      return "COM" + std::to_string(n + 1);
    }
    return r.devnode == "/dev/" + r.sysname ? r.sysname : r.devnode;
  }
  if (IsListedPrinter(r)) {
    if (r.subsystem == "printer" && r.sysname == "lp" + std::to_string(n) && n >= 0 &&
        n < kFixedParallel) {
      return "LPT" + std::to_string(n + 1);
    }
    return r.devnode;
  }
  return {};
}

TChooserLists BuildDeviceLists(const std::vector<TDeviceRecord>& records) {
  TChooserLists lists;
  for (int i = 0; i < kFixedSerial; ++i) {
    lists.serial.push_back(
        FixedItem("COM" + std::to_string(i + 1), "/dev/ttyS" + std::to_string(i)));
  }
  for (int i = 0; i < kFixedParallel; ++i) {
    lists.parallel.push_back(
        FixedItem("LPT" + std::to_string(i + 1), "/dev/lp" + std::to_string(i)));
  }

  std::vector<const TDeviceRecord*> sorted;
  for (const TDeviceRecord& r : records) sorted.push_back(&r);
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const TDeviceRecord* a, const TDeviceRecord* b) { return SortKey(*a) < SortKey(*b); });

  for (const TDeviceRecord* r : sorted) {
    const std::string text = ChooserText(*r);
    if (text.empty()) continue;
    std::vector<TDeviceItem>& list = r->subsystem == "tty" ? lists.serial : lists.parallel;
    const int fixed = r->subsystem == "tty" ? kFixedSerial : kFixedParallel;
    const auto same = std::find_if(list.begin(), list.end(),
                                   [&](const TDeviceItem& item) { return item.text == text; });
    if (same == list.end()) {
      list.push_back(ItemOf(*r, text));
    } else if (same - list.begin() < fixed) {
      *same = ItemOf(*r, text);  // the fixed name, now with what is behind it
    }
  }
  return lists;
}

bool IsSameDevice(const TDeviceRecord& was, const TDeviceRecord& appeared) {
  if (was.subsystem != appeared.subsystem) return false;
  const bool numbered = !was.serial.empty() || !appeared.serial.empty();
  if (!numbered && (was.usbPath.empty() || was.usbPath != appeared.usbPath)) return false;
  const std::vector<std::string> before = ByIdLinks(was);
  const std::vector<std::string> now = ByIdLinks(appeared);
  // The by-id name tells the ports of a multi-port adapter apart, which share VID:PID and
  // serial number: when both have one, it alone decides.
  if (!before.empty() && !now.empty()) {
    for (const std::string& link : before) {
      if (std::find(now.begin(), now.end(), link) != now.end()) return true;
    }
    return false;
  }
  return !was.vendorId.empty() && !was.productId.empty() && was.vendorId == appeared.vendorId &&
         was.productId == appeared.productId && was.serial == appeared.serial;
}

// ---- libudev ----

namespace {

template <auto Unref>
struct TUnref {
  template <typename T>
  void operator()(T* p) const {
    Unref(p);
  }
};
using TUdev = std::unique_ptr<udev, TUnref<udev_unref>>;
using TUdevDevice = std::unique_ptr<udev_device, TUnref<udev_device_unref>>;
using TUdevEnumerate = std::unique_ptr<udev_enumerate, TUnref<udev_enumerate_unref>>;
using TUdevMonitor = std::unique_ptr<udev_monitor, TUnref<udev_monitor_unref>>;

constexpr const char* kSubsystems[] = {"tty", "usbmisc", "printer"};
// Serial ports (ttyS, ttyUSB, ttyACM, ttyAMA, ...), Bluetooth serial ports and printers.
constexpr const char* kSysnames[] = {"tty[A-Za-z]*", "rfcomm*", "lp*"};

std::string Str(const char* s) { return s ? s : ""; }

std::string Attr(udev_device* d, const char* name) {
  return d ? Str(udev_device_get_sysattr_value(d, name)) : std::string();
}

std::string Property(udev_device* d, const char* name) {
  return Str(udev_device_get_property_value(d, name));
}

// Reads attributes and the udev database only; never opens the device (ttyS0 may be the
// kernel console).
TDeviceRecord RecordOf(udev_device* d) {
  TDeviceRecord r;
  r.subsystem = Str(udev_device_get_subsystem(d));
  r.sysname = Str(udev_device_get_sysname(d));
  r.devnode = Str(udev_device_get_devnode(d));
  r.devnum = udev_device_get_devnum(d);
  r.isVirtual = Str(udev_device_get_syspath(d)).find("/devices/virtual/") != std::string::npos;
  for (udev_list_entry* e = udev_device_get_devlinks_list_entry(d); e;
       e = udev_list_entry_get_next(e)) {
    r.links.push_back(Str(udev_list_entry_get_name(e)));
  }
  std::sort(r.links.begin(), r.links.end());
  // Parents and attributes are gone once a device was removed; its properties remain.
  if (udev_device* parent = udev_device_get_parent(d)) {
    r.driver = Str(udev_device_get_driver(parent));
  }
  if (r.subsystem == "tty") {
    if (StartsWith(r.sysname, "rfcomm")) {
      r.btAddress = Attr(d, "address");
      r.btChannel = Attr(d, "channel");
    } else if (!r.isVirtual) {
      r.uartType = Attr(d, "type");
      r.ioPort = Attr(d, "port");
      r.iomemBase = Attr(d, "iomem_base");
    }
  }
  if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_device")) {
    r.vendorId = Attr(usb, "idVendor");
    r.productId = Attr(usb, "idProduct");
    r.manufacturer = Attr(usb, "manufacturer");
    r.product = Attr(usb, "product");
    r.serial = Attr(usb, "serial");
  }
  if (udev_device* in = udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_interface")) {
    r.usbPath = Str(udev_device_get_sysname(in));
  }
  if (r.subsystem == "usbmisc") {
    r.ieee1284Id = Attr(udev_device_get_parent_with_subsystem_devtype(d, "usb", "usb_interface"),
                        "ieee1284_id");
  }
  const auto fill = [&](std::string& field, const char* property) {
    if (field.empty()) field = Property(d, property);
  };
  fill(r.vendorId, "ID_VENDOR_ID");
  fill(r.productId, "ID_MODEL_ID");
  fill(r.serial, "ID_SERIAL_SHORT");
  fill(r.manufacturer, "ID_VENDOR_FROM_DATABASE");
  fill(r.product, "ID_MODEL_FROM_DATABASE");
  return r;
}

class TUdevSource final : public TDeviceSource {
 public:
  TUdevSource() : udev_(udev_new()) {}

  std::vector<TDeviceRecord> Enumerate() override {
    std::vector<TDeviceRecord> out;
    if (!udev_) return out;
    const TUdevEnumerate e(udev_enumerate_new(udev_.get()));
    if (!e) return out;
    for (const char* subsystem : kSubsystems) {
      udev_enumerate_add_match_subsystem(e.get(), subsystem);
    }
    // Names are matched before a device is read: this keeps the 64 virtual consoles (tty0..)
    // and the like, most of the tty class, from costing anything.
    for (const char* name : kSysnames) udev_enumerate_add_match_sysname(e.get(), name);
    if (udev_enumerate_scan_devices(e.get()) < 0) return out;
    for (udev_list_entry* entry = udev_enumerate_get_list_entry(e.get()); entry;
         entry = udev_list_entry_get_next(entry)) {
      const std::string path = Str(udev_list_entry_get_name(entry));
      // The virtual consoles and the like are most of the tty class: skip them unread.
      if (path.find("/devices/virtual/tty/") != std::string::npos &&
          path.find("/rfcomm") == std::string::npos) {
        continue;
      }
      const TUdevDevice d(udev_device_new_from_syspath(udev_.get(), path.c_str()));
      if (d) out.push_back(RecordOf(d.get()));
    }
    return out;
  }

  int EventFd() override {
    if (!monitorTried_) {
      monitorTried_ = true;
      OpenMonitor();
    }
    return monitor_ ? udev_monitor_get_fd(monitor_.get()) : -1;
  }

  std::vector<TDeviceEvent> TakeEvents() override {
    std::vector<TDeviceEvent> out;
    if (!monitor_) return out;
    // Bounded, so that a storm of events cannot hold the window.
    for (int i = 0; i < 256; ++i) {
      const TUdevDevice d(udev_monitor_receive_device(monitor_.get()));
      if (!d) break;
      const std::string action = Str(udev_device_get_action(d.get()));
      TDeviceEvent event;
      if (action == "add") {
        event.action = TDeviceEvent::TAction::Add;
      } else if (action == "remove") {
        event.action = TDeviceEvent::TAction::Remove;
      } else if (action == "change") {
        event.action = TDeviceEvent::TAction::Change;
      } else {
        continue;
      }
      event.record = RecordOf(d.get());
      out.push_back(std::move(event));
    }
    return out;
  }

 private:
  void OpenMonitor() {
    if (!udev_) return;
    // Where udev runs, its events come once the device file and its links are ready; where it
    // does not, the kernel's own events are all there is.
    const char* source = ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
    TUdevMonitor monitor(udev_monitor_new_from_netlink(udev_.get(), source));
    if (!monitor) return;
    for (const char* subsystem : kSubsystems) {
      udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), subsystem, nullptr);
    }
    if (udev_monitor_enable_receiving(monitor.get()) < 0) return;
    monitor_ = std::move(monitor);
  }

  TUdev udev_;
  TUdevMonitor monitor_;
  bool monitorTried_ = false;
};

}  // namespace

std::unique_ptr<TDeviceSource> NewUdevSource() { return std::make_unique<TUdevSource>(); }
