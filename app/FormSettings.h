#pragma once

#include <QSettings>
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
