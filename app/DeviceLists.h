#pragma once

#include <sys/types.h>

#include <QComboBox>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Discovery.h"

class QSocketNotifier;
class TFormState;

// An editable chooser whose drop-down lists devices: an item's text is what goes into the field,
// its description is drawn beside it and the whole record is its tooltip. The drop-down grows
// wider than the field to show them.
class TDeviceChooser : public QComboBox {
  Q_OBJECT

 public:
  static constexpr int kDescriptionRole = Qt::UserRole + 1;

  explicit TDeviceChooser(QWidget* parent = nullptr);

  // Replaces the list without touching the field: its text, cursor and selection stay and no
  // change is reported, so a hot-plug never reopens a port by itself.
  void SetItems(const std::vector<TDeviceItem>& items);
  void showPopup() override;

 signals:
  // Just before the drop-down opens: the list is read again then.
  void aboutToShowPopup();

 private:
  int textColumn_ = 0;  // where the descriptions start, past the widest item text
  bool hasDelegate_ = false;
};

// Keeps the serial and parallel choosers' lists current (after the window is first painted, on
// every opening of a drop-down and on hot-plug) and takes back a serial adapter that was open,
// went away and came back: the status line shows the open error while it is gone, and the same
// device is reopened through the chooser's change handler when it returns.
class TDeviceLists : public QObject {
  Q_OBJECT

 public:
  // Where devices come from; replaceable, so that a test can feed records and events.
  static std::function<std::unique_ptr<TDeviceSource>()> NewSource;
  // How often the open serial link is asked whether its device failed.
  static constexpr int kLinkCheckMs = 250;

  // `reopen` runs the serial choosers' change handler.
  TDeviceLists(TFormState& form, TDeviceChooser* port, QComboBox* baud, TDeviceChooser* printer,
               std::function<void()> reopen);
  ~TDeviceLists() override;

  // Reads every device again and rebuilds both lists.
  void Refresh();
  // After every close and open of the serial port by its change handler: which device, if any,
  // the port now holds, opened as `port`.
  void Track(const std::string& port);
  // While the port is being closed and opened: no device is watched, none counts as lost.
  void Forget();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TDeviceSource& Source();
  void TakeEvents();
  void ShowLists();
  void CheckLink();
  bool IsOpenPort(const TDeviceRecord& record) const;
  void Lost(TDeviceRecord device);
  void TakeBack(const TDeviceRecord& device);

  TFormState& form_;
  TDeviceChooser* port_;
  QComboBox* baud_;
  TDeviceChooser* printer_;
  std::function<void()> reopen_;

  std::unique_ptr<TDeviceSource> source_;
  QSocketNotifier* notifier_ = nullptr;  // owned as a child
  std::vector<TDeviceRecord> records_;   // as last read, kept current by the events
  bool started_ = false;

  // The device behind the open serial port; 0 and empty while none is open.
  dev_t openDev_ = 0;
  std::string openNode_;
  std::optional<TDeviceRecord> lost_;  // the device that was open and went away
  QTimer linkCheck_;
};
