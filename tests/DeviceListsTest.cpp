// The choosers' device lists and the replug, with devices and hot-plug events fed by the test:
// lists filled after the window shows, read again on every drop-down, following hot-plug without
// touching the field; a serial port that goes away reported and, when the same device comes
// back, opened again.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <QAbstractItemView>
#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DeviceLists.h"
#include "Discovery.h"
#include "TestSupport.h"
#include "Unit1.h"

using namespace std::chrono_literals;

namespace {

// What the fake source holds: the devices present, and events not yet taken. A pipe is readable
// while events wait, as udev's socket is.
struct TFakeDevices {
  std::vector<TDeviceRecord> present;
  std::deque<TDeviceEvent> events;
  int enumerations = 0;
  TUniqueFd readEnd, writeEnd;

  TFakeDevices() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
    readEnd = TUniqueFd(fds[0]);
    writeEnd = TUniqueFd(fds[1]);
  }

  void Plug(const TDeviceRecord& r) {
    present.push_back(r);
    Post(TDeviceEvent::TAction::Add, r);
  }
  void Unplug(const TDeviceRecord& r) {
    std::erase_if(present, [&](const TDeviceRecord& p) { return p.sysname == r.sysname; });
    // A removal carries the name and number, not what was read from the hardware.
    TDeviceRecord gone;
    gone.subsystem = r.subsystem;
    gone.sysname = r.sysname;
    gone.devnode = r.devnode;
    gone.devnum = r.devnum;
    Post(TDeviceEvent::TAction::Remove, gone);
  }

 private:
  void Post(TDeviceEvent::TAction action, TDeviceRecord r) {
    events.push_back(TDeviceEvent{action, std::move(r)});
    const char one = 1;
    if (::write(writeEnd.Get(), &one, 1) != 1) throw std::runtime_error("pipe write failed");
  }
};

class TFakeSource : public TDeviceSource {
 public:
  explicit TFakeSource(std::shared_ptr<TFakeDevices> d) : d_(std::move(d)) {}
  std::vector<TDeviceRecord> Enumerate() override {
    ++d_->enumerations;
    return d_->present;
  }
  int EventFd() override { return d_->readEnd.Get(); }
  std::vector<TDeviceEvent> TakeEvents() override {
    char drain[64];
    while (::read(d_->readEnd.Get(), drain, sizeof drain) > 0) {
    }
    std::vector<TDeviceEvent> out(d_->events.begin(), d_->events.end());
    d_->events.clear();
    return out;
  }

 private:
  std::shared_ptr<TFakeDevices> d_;
};

dev_t DeviceNumber(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path);
  return st.st_rdev;
}

TDeviceRecord Adapter(const std::string& sysname, const std::string& devnode, dev_t devnum,
                      const std::string& serial = "A50285BI") {
  TDeviceRecord r;
  r.subsystem = "tty";
  r.sysname = sysname;
  r.devnode = devnode;
  r.devnum = devnum;
  r.vendorId = "0403";
  r.productId = "6001";
  r.manufacturer = "FTDI";
  r.product = "FT232R USB UART";
  r.serial = serial;
  r.links = {"/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_" + serial + "-if00-port0"};
  return r;
}

TDeviceRecord Printer() {
  TDeviceRecord r;
  r.subsystem = "usbmisc";
  r.sysname = "lp0";
  r.devnode = "/dev/usb/lp0";
  r.ieee1284Id = "MFG:EPSON;MDL:TM-T20II;";
  return r;
}

std::vector<std::string> Items(const QComboBox* box) {
  std::vector<std::string> out;
  for (int i = 0; i < box->count(); ++i) out.push_back(box->itemText(i).toStdString());
  return out;
}

class DeviceListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedSource_ = TDeviceLists::NewSource;
    TDeviceLists::NewSource = [d = devices] { return std::make_unique<TFakeSource>(d); };
    savedShowError_ = TForm1::ShowError;
    TForm1::ShowError = [](QWidget*, const QString&) {};
    form = std::make_unique<TForm1>();
  }
  void TearDown() override {
    form.reset();
    TDeviceLists::NewSource = savedSource_;
    TForm1::ShowError = savedShowError_;
  }

  void Show() {
    form->show();
    form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return devices->enumerations > 0; }, 10'000));
  }

  std::string Status() const { return form->Label1->text().toStdString(); }
  bool StatusBecomes(const std::string& text) {
    return QTest::qWaitFor([&] { return Status() == text; }, 10'000);
  }
  bool SerialItemsBecome(const std::vector<std::string>& want) {
    return QTest::qWaitFor([&] { return Items(form->ComboBox1) == want; }, 10'000);
  }
  // One change, one open, waited for: it runs off the window's thread.
  void Choose(QComboBox* box, const std::string& text) {
    box->setEditText(QString::fromStdString(text));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !form->Opening(); }, 30'000));
  }

  std::shared_ptr<TFakeDevices> devices = std::make_shared<TFakeDevices>();
  std::unique_ptr<TForm1> form;

 private:
  std::function<std::unique_ptr<TDeviceSource>()> savedSource_;
  std::function<void(QWidget*, const QString&)> savedShowError_;
};

TEST_F(DeviceListsTest, ListsAreReadOnlyOnceTheWindowShowsThenFollowHotPlug) {
  devices->present = {Adapter("ttyUSB0", "/dev/ttyUSB0", 0), Printer()};
  QTest::qWait(50);
  EXPECT_EQ(devices->enumerations, 0);
  EXPECT_EQ(Items(form->ComboBox1), (std::vector<std::string>{"COM1", "COM2", "COM3", "COM4"}));

  Show();
  EXPECT_EQ(Items(form->ComboBox1),
            (std::vector<std::string>{"COM1", "COM2", "COM3", "COM4", "ttyUSB0"}));
  EXPECT_EQ(Items(form->ComboBox3), (std::vector<std::string>{"LPT1", "LPT2", "/dev/usb/lp0"}));
  EXPECT_EQ(form->ComboBox3->itemData(2, TDeviceChooser::kDescriptionRole).toString(),
            "EPSON TM-T20II");
  EXPECT_EQ(form->ComboBox1->itemData(4, Qt::ToolTipRole).toString().toStdString(),
            "/dev/ttyUSB0\n/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");

  // The operator is typing ttyUSB1 when it is plugged in and ttyUSB0 is pulled out: the lists
  // change, the field and its cursor do not, and nothing is reopened.
  QLineEdit* edit = form->ComboBox1->lineEdit();
  Choose(form->ComboBox1, "ttyUSB0");
  form->ComboBox1->setCurrentIndex(4);
  edit->setText("ttyUSB");
  edit->setCursorPosition(3);
  devices->Plug(Adapter("ttyUSB1", "/dev/ttyUSB1", 0, "B7781Q"));
  devices->Unplug(Adapter("ttyUSB0", "/dev/ttyUSB0", 0));
  EXPECT_TRUE(SerialItemsBecome({"COM1", "COM2", "COM3", "COM4", "ttyUSB1"}));
  EXPECT_EQ(edit->text(), "ttyUSB");
  EXPECT_EQ(edit->cursorPosition(), 3);
  EXPECT_TRUE(StatusBecomes("ttyUSB 9600,n,8,1 open error"));
}

TEST_F(DeviceListsTest, DropDownReadsTheDevicesAgainAndIsWiderThanTheField) {
  Show();
  EXPECT_EQ(Items(form->ComboBox3), (std::vector<std::string>{"LPT1", "LPT2"}));
  devices->present = {Printer()};  // no event: only reading again finds it
  const int before = devices->enumerations;
  form->ComboBox3->showPopup();
  EXPECT_GT(devices->enumerations, before);
  EXPECT_EQ(Items(form->ComboBox3), (std::vector<std::string>{"LPT1", "LPT2", "/dev/usb/lp0"}));
  QWidget* popup = form->ComboBox3->view()->window();
  ASSERT_TRUE(QTest::qWaitFor([&] { return popup->isVisible(); }, 10'000));
  const int description =
      form->ComboBox3->view()->fontMetrics().horizontalAdvance(QStringLiteral("EPSON TM-T20II"));
  EXPECT_GT(popup->width(), form->ComboBox3->width() + description);
  form->ComboBox3->hidePopup();

  // Choosing an item is an edit like any other: D follows it.
  form->ComboBox3->setCurrentIndex(2);
  EXPECT_EQ(form->LptName(), "/dev/usb/lp0");
  EXPECT_EQ(form->ComboBox3->currentText(), "/dev/usb/lp0");
}

// A pty stands for the adapter, reached through a link in a temp folder as the chooser text.
TEST_F(DeviceListsTest, ReplugUnderANewNameEndsAWaitThenIsOpenedAgainWithoutReplay) {
  TTestPty first;
  TTestPty second;
  const TDeviceRecord was = Adapter("ttyUSB0", first.Link(), DeviceNumber(first.Device()));
  devices->present = {was};
  Show();
  Choose(form->ComboBox1, first.Link());
  ASSERT_EQ(Status(), first.Link() + " 9600,n,8,1 is open");

  // More than the pty and the link's queue take: the batch waits for room, the window keeps
  // handling device events meanwhile, and the device goes with lines still queued. The loss
  // ends the wait; the lines it cut off are reported failed, after the loss's own report.
  form->Memo1->setPlainText("abc\n");
  form->SpinEdit1->setValue(20000);
  QTimer::singleShot(300, form.get(), [&] { devices->Unplug(was); });
  form->BitBtn5->click();
  EXPECT_TRUE(StatusBecomes("NO20000:abc\r\ndata error"));
  EXPECT_FALSE(form->Comm1.IsOpen());

  // Another adapter is not the one that went.
  devices->Plug(Adapter("ttyUSB3", "/dev/ttyUSB3", 0, "B7781Q"));
  QTest::qWait(200);
  EXPECT_EQ(form->ComboBox1->currentText().toStdString(), first.Link());

  devices->Plug(Adapter("ttyUSB1", second.Link(), DeviceNumber(second.Device())));
  EXPECT_TRUE(StatusBecomes(second.Link() + " 9600,n,8,1 is open"));
  EXPECT_EQ(form->ComboBox1->currentText().toStdString(), second.Link());
  EXPECT_EQ(second.Read(1, 300ms), "");  // nothing from before the loss

  form->Memo1->setPlainText("abc");
  form->BitBtn1->click();
  EXPECT_EQ(second.Read(4), "abc\n");
  // The job asks the printer, which does not answer here, and then ends.
  EXPECT_TRUE(QTest::qWaitFor([&] { return form->BitBtn1->text() != "Cancel"; }, 30'000));

  // With no job running, the loss is what the status line shows.
  devices->Unplug(Adapter("ttyUSB1", second.Link(), DeviceNumber(second.Device())));
  EXPECT_TRUE(StatusBecomes(second.Link() + " 9600,n,8,1 open error"));
  EXPECT_EQ(form->Label1->toolTip().toStdString(),
            "The device went away (unplugged?); it is opened again when it returns");
}

TEST_F(DeviceListsTest, HungUpPortIsReportedAndTheSameNameIsOpenedAgain) {
  TTempDir dir;
  const std::string link = dir / "adapter";
  auto first = std::make_unique<TTestPty>();
  std::filesystem::create_symlink(first->Device(), link);
  devices->present = {Adapter("ttyUSB0", link, DeviceNumber(first->Device()))};
  Show();
  Choose(form->ComboBox1, link);
  ASSERT_EQ(Status(), link + " 9600,n,8,1 is open");

  // No event: the link notices the hang-up itself.
  first->CloseMaster();
  EXPECT_TRUE(StatusBecomes(link + " 9600,n,8,1 open error"));

  TTestPty second;
  std::filesystem::remove(link);
  std::filesystem::create_symlink(second.Device(), link);
  devices->Plug(Adapter("ttyUSB0", link, DeviceNumber(second.Device())));
  EXPECT_TRUE(StatusBecomes(link + " 9600,n,8,1 is open"));
  EXPECT_EQ(form->ComboBox1->currentText().toStdString(), link);
  form->Memo1->setPlainText("x");
  form->BitBtn1->click();
  EXPECT_EQ(second.Read(2), "x\n");
}

// A device the device database does not know (a virtual printer's pty), or an adapter without a
// serial number whose USB port is unknown, is not taken back by itself: the reason does not
// promise it.
constexpr const char* kBackByHand =
    "The device went away (unplugged?); when it is back, press Enter in the chooser or start a "
    "job";

TEST_F(DeviceListsTest, TheReasonPromisesAReturnOnlyForADeviceThatIsTakenBack) {
  TTestPty unknown, plugged, anywhere;
  TDeviceRecord inItsPort = Adapter("ttyUSB0", plugged.Link(), DeviceNumber(plugged.Device()), "");
  inItsPort.usbPath = "1-2:1.0";
  devices->present = {inItsPort,
                      Adapter("ttyUSB1", anywhere.Link(), DeviceNumber(anywhere.Device()), "")};
  Show();
  const struct {
    TTestPty* pty;
    const char* reason;
  } cases[] = {
      {&unknown, kBackByHand},
      {&plugged, "The device went away (unplugged?); it is opened again when it returns"},
      {&anywhere, kBackByHand},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pty->Link());
    Choose(form->ComboBox1, c.pty->Link());
    ASSERT_EQ(Status(), c.pty->Link() + " 9600,n,8,1 is open");
    c.pty->CloseMaster();  // no event: the link notices the hang-up itself
    EXPECT_TRUE(StatusBecomes(c.pty->Link() + " 9600,n,8,1 open error"));
    EXPECT_EQ(form->Label1->toolTip().toStdString(), c.reason);
  }
}

// A device nothing takes back by itself (a virtual printer's pty) comes back under the same
// name: Enter in the chooser, the same name typed again, or a job opens it again.
TEST_F(DeviceListsTest, TheSameNameOpensAgainOnEnterRetypingOrAJobOnceTheDeviceIsBack) {
  TTempDir dir;
  const std::string link = dir / "printer";
  std::vector<std::unique_ptr<TTestPty>> ptys;
  const auto comeBack = [&] {
    ptys.push_back(std::make_unique<TTestPty>());
    std::filesystem::remove(link);
    std::filesystem::create_symlink(ptys.back()->Device(), link);
  };
  const auto goAway = [&] {
    ptys.back()->CloseMaster();  // no event: the link notices the hang-up itself
    ASSERT_TRUE(StatusBecomes(link + " 9600,n,8,1 open error"));
    EXPECT_EQ(form->Label1->toolTip().toStdString(), kBackByHand);
  };
  comeBack();
  Show();
  Choose(form->ComboBox1, link);
  ASSERT_EQ(Status(), link + " 9600,n,8,1 is open");

  goAway();
  comeBack();
  QTest::qWait(300);
  EXPECT_FALSE(form->Comm1.IsOpen()) << "nothing opens it by itself";
  form->ComboBox1->setFocus();
  QTest::keyClick(form->ComboBox1, Qt::Key_Return);
  EXPECT_TRUE(StatusBecomes(link + " 9600,n,8,1 is open"));

  goAway();
  comeBack();
  form->ComboBox1->lineEdit()->selectAll();
  QTest::keyClicks(form->ComboBox1, QString::fromStdString(link));
  EXPECT_TRUE(StatusBecomes(link + " 9600,n,8,1 is open"));

  goAway();
  comeBack();
  form->Memo1->setPlainText("x");
  form->BitBtn1->click();
  std::string got;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        got += ptys.back()->ReadUntilQuiet(0ms);
        return got.starts_with("x\n");  // and then, maybe, its status request
      },
      10'000))
      << got;
  EXPECT_TRUE(form->Comm1.IsOpen());
}

TEST_F(DeviceListsTest, AnEditWhileTheDeviceIsAwayGivesItUp) {
  TTestPty pty;
  const TDeviceRecord was = Adapter("ttyUSB0", pty.Link(), DeviceNumber(pty.Device()));
  devices->present = {was};
  Show();
  Choose(form->ComboBox1, pty.Link());
  devices->Unplug(was);
  ASSERT_TRUE(StatusBecomes(pty.Link() + " 9600,n,8,1 open error"));
  Choose(form->ComboBox1, "COM2");  // masked: fails to open
  ASSERT_EQ(Status(), "COM2 9600,n,8,1 open error");
  devices->Plug(was);
  ASSERT_TRUE(SerialItemsBecome({"COM1", "COM2", "COM3", "COM4", pty.Link()}));
  QTest::qWait(200);
  EXPECT_EQ(Status(), "COM2 9600,n,8,1 open error");
  EXPECT_EQ(form->ComboBox1->currentText(), "COM2");
}

}  // namespace
