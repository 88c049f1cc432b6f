/*
 * Saves the window's choices to a QSettings store under fixed keys and restores them, and gives
 * the --fresh mode its scratch copy. RestoreForm reads each key and puts a value into a control
 * only when the key is present and its value parses; otherwise the control keeps its design value.
 * SaveForm writes every key and syncs. TFreshSettings saves the form into an INI file in a
 * temporary directory right after the window is made and keeps those values, less the geometry, as
 * the design snapshot. Keep compares the scratch copy with that snapshot after the window closes.
 */
#include "FormSettings.h"

#include <QCoreApplication>
#include <QTextDocument>
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "Controls.h"
#include "LinkPolicy.h"
#include "RunOptions.h"
#include "SendBytes.h"
#include "Unit1.h"

namespace {

const QString kSerial = QStringLiteral("port/serial");
const QString kBaud = QStringLiteral("port/baud");
const QString kParallel = QStringLiteral("port/parallel");
const QString kLine = QStringLiteral("port/line");
const QString kFlow = QStringLiteral("port/flow");
const QString kTimeout = QStringLiteral("port/timeout");
const QString kText = QStringLiteral("print/text");
const QString kLines = QStringLiteral("print/lines");
const QString kInterval = QStringLiteral("print/interval");
const QString kFiles = QStringLiteral("send/files");
const QString kHex = QStringLiteral("send/hex");
const QString kSendPort = QStringLiteral("send/port");
const QString kGeometry = QStringLiteral("window/geometry");

// The result has no empty entries, keeps only the first of any duplicates, and holds at most
// kSendHistoryLength entries: ["a", "", "b", "a"] gives ["a", "b"].
QStringList RestoreHistory(const QSettings& settings, const QString& key) {
  QStringList history = settings.value(key).toStringList();
  history.removeAll(QString());
  history.removeDuplicates();
  return history.mid(0, kSendHistoryLength);
}

// A missing key leaves the field's design text; a present key replaces the field's text, even with
// an empty string.
void RestoreText(QComboBox* box, const QSettings& settings, const QString& key) {
  if (settings.contains(key)) box->setEditText(settings.value(key).toString());
}

// A missing key or a value that is not a whole number leaves ok false, and the field keeps its
// value.
void RestoreNumber(TSpinEdit* spin, const QSettings& settings, const QString& key) {
  bool ok = false;
  const int value = settings.value(key).toInt(&ok);
  if (ok) spin->setValue(value);  // pulled into the field's range
}

}  // namespace

std::unique_ptr<QSettings> UserSettings() {
  // Without a home there is no user's place: nothing is kept (not in the root's).
  if (qEnvironmentVariableIsEmpty("XDG_CONFIG_HOME") && qEnvironmentVariableIsEmpty("HOME"))
    return nullptr;
  // The organization and application names together choose the file's path within the user's
  // configuration place.
  return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                     QStringLiteral("vantrel"),
                                     QCoreApplication::applicationName());
}

void RestoreForm(TForm1& form, const QSettings& settings) {
  RestoreText(form.ComboBox1, settings, kSerial);
  // A rate that is no number would greet the next start with an error box.
  if (ParseBaud(settings.value(kBaud).toString())) {
    RestoreText(form.ComboBox2, settings, kBaud);
  }
  RestoreText(form.ComboBox3, settings, kParallel);
  // The frame and the flow are applied only together: if either fails to parse, neither is
  // applied, so no half-read line reaches the form.
  if (settings.contains(kLine)) {
    std::optional<TLineSettings> line = ParseFrame(settings.value(kLine).toString().toStdString());
    const std::optional<TFlow> flow = ParseFlow(settings.value(kFlow).toString().toStdString());
    if (line && flow) {
      line->Flow = *flow;
      form.SetLineSettings(line);
    }
  }
  if (settings.contains(kTimeout)) {
    bool ok = false;
    // The value is clamped to the dialog's range, so an edited file cannot set a time-out the
    // dialog could not show. It is then put in force for the device links at once.
    const int seconds = settings.value(kTimeout).toInt(&ok);
    if (ok) {
      form.TimeoutSec = std::clamp<std::int32_t>(seconds, kMinTimeoutSec, kMaxTimeoutSec);
      SetDeviceTimeout(std::chrono::seconds{form.TimeoutSec});
    }
  }
  if (settings.contains(kText)) form.Memo1->setPlainText(settings.value(kText).toString());
  RestoreNumber(form.SpinEdit1, settings, kLines);
  RestoreNumber(form.SpinEdit2, settings, kInterval);
  form.FileHistory = RestoreHistory(settings, kFiles);
  form.HexHistory = RestoreHistory(settings, kHex);
  // Any other value, including a missing one, leaves SendPort as it was.
  if (settings.value(kSendPort).toString() == QStringLiteral("parallel"))
    form.SendPort = TJobPort::Lpt;
}

// restoreGeometry returns false for data it cannot read, so that case counts as nothing kept.
bool RestorePlace(TForm1& form, const QSettings& settings) {
  // A size below the design's is raised to it by the window's minimum.
  return settings.contains(kGeometry) &&
         form.restoreGeometry(settings.value(kGeometry).toByteArray());
}

void SaveForm(const TForm1& form, QSettings& settings) {
  settings.setValue(kSerial, form.ComboBox1->currentText());
  settings.setValue(kBaud, form.ComboBox2->currentText());
  settings.setValue(kParallel, form.ComboBox3->currentText());
  // With no line chosen, both keys are removed, so the next RestoreForm finds no kLine and keeps
  // the design's line.
  if (const std::optional<TLineSettings> line = form.LineSettings()) {
    settings.setValue(kLine, QString::fromStdString(FrameText(*line)));
    settings.setValue(kFlow, QString::fromLatin1(FlowName(line->Flow)));
  } else {
    settings.remove(kLine);
    settings.remove(kFlow);
  }
  settings.setValue(kTimeout, form.TimeoutSec);
  // Raw, so that no-break spaces stay; breaks of either kind as LF.
  QString text = form.Memo1->document()->toRawText();
  text.replace(QChar::ParagraphSeparator, u'\n');
  text.replace(QChar::LineSeparator, u'\n');
  settings.setValue(kText, text);
  settings.setValue(kLines, form.SpinEdit1->value());
  settings.setValue(kInterval, form.SpinEdit2->value());
  settings.setValue(kFiles, form.FileHistory);
  settings.setValue(kHex, form.HexHistory);
  settings.setValue(kSendPort, form.SendPort == TJobPort::Lpt ? QStringLiteral("parallel")
                                                              : QStringLiteral("serial"));
  settings.setValue(kGeometry, form.saveGeometry());
  // Forces the write now; Keep relies on the scratch copy being complete once the window has
  // closed.
  settings.sync();
}

TFreshSettings::TFreshSettings(QSettings& kept)
    : kept_(kept),
      scratch_(std::make_unique<QSettings>(dir_.filePath(QStringLiteral("fresh.conf")),
                                           QSettings::IniFormat)) {}

// std::map orders by key, so the == in Keep compares key by key, whatever order allKeys returns.
std::map<QString, QVariant> TFreshSettings::Values() const {
  std::map<QString, QVariant> values;
  for (const QString& key : scratch_->allKeys())
    if (key != kGeometry) values[key] = scratch_->value(key);
  return values;
}

void TFreshSettings::Started(const TForm1& form) {
  SaveForm(form, *scratch_);
  design_ = Values();
}

bool TFreshSettings::Keep() {
  scratch_->sync();
  // Equal to the design means the kept store is not touched at all.
  if (Values() == design_) return false;
  // The store is cleared first, so a key the scratch copy lacks (kLine after the line was unset)
  // does not survive from an earlier run.
  kept_.clear();
  for (const QString& key : scratch_->allKeys()) kept_.setValue(key, scratch_->value(key));
  kept_.sync();
  return true;
}
