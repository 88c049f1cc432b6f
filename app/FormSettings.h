#pragma once

#include <QSettings>
#include <QTemporaryDir>
#include <QVariant>
#include <map>
#include <memory>

class TForm1;

// Where the window keeps what it restores at the next start: the desktop's usual place
// ($XDG_CONFIG_HOME/vantrel/vantrel-print-demo.conf); null without HOME or XDG_CONFIG_HOME.
std::unique_ptr<QSettings> UserSettings();

// The serial and parallel choices, the baud rate, the line settings (once chosen), the device
// time-out (put in force as it is restored), the text,
// the line count and the interval, the files and hex bytes sent lately, the window's size and
// place. Restored before the serial port first opens; what is missing or unreadable keeps its
// design value.
void RestoreForm(TForm1& form, const QSettings& settings);
void SaveForm(const TForm1& form, QSettings& settings);
// The window's kept size and place, once its controls are made; false when none is kept.
bool RestorePlace(TForm1& form, const QSettings& settings);

// --fresh: the window starts from the design and keeps nothing until something is changed. It
// reads and writes a scratch copy; Keep() puts that copy in `kept` only when it differs from the
// design's values (a moved or resized window alone is no change).
class TFreshSettings {
 public:
  explicit TFreshSettings(QSettings& kept);
  QSettings* Scratch() { return scratch_.get(); }
  // Once the window is made, before it is shown: its design values.
  void Started(const TForm1& form);
  // Once the window has closed (and written the scratch copy); true when it kept them.
  bool Keep();

 private:
  std::map<QString, QVariant> Values() const;
  QSettings& kept_;
  QTemporaryDir dir_;
  std::unique_ptr<QSettings> scratch_;
  std::map<QString, QVariant> design_;
};
