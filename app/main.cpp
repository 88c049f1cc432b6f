#include <malloc.h>
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QIcon>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "CodeSet.h"
#include "CommandLine.h"
#include "CommandRun.h"
#include "FormSettings.h"
#include "JobLog.h"
#include "LinkPolicy.h"
#include "PrinterAsk.h"
#include "RunMetricsOut.h"
#include "RunSignals.h"
#include "SignalClose.h"
#include "Unit1.h"

namespace {

QStringList ArgumentsOf(int argc, char* argv[]) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  return arguments;
}

// Ends the program when the command line says so.
bool Done(const TCommandLine& line) {
  PrintCommandLineOutput(line);
  return line.ExitStatus.has_value();
}

// The installed theme's icon, or our own copy when the program runs from its build tree.
QIcon ProgramIcon() {
  QIcon own;
  for (const QFileInfo& png : QDir(QStringLiteral(":/icons")).entryInfoList(QDir::Files))
    own.addFile(png.filePath());
  return QIcon::fromTheme(QStringLiteral(VP_PROGRAM_NAME), own);
}

// Runs `action` once `window` has painted for the first time, when the event loop is next idle.
class TAfterFirstPaint : public QObject {
 public:
  TAfterFirstPaint(QWidget& window, std::function<void()> action)
      : QObject(&window), action_(std::move(action)) {
    window.installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      watched->removeEventFilter(this);
      QTimer::singleShot(0, this, [this] {
        action_();
        deleteLater();
      });
    }
    return false;
  }

 private:
  std::function<void()> action_;
};

void AfterFirstPaint(QWidget& window, std::function<void()> action) {
  new TAfterFirstPaint(window, std::move(action));  // owned by the window
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication::setApplicationName(QStringLiteral(VP_PROGRAM_NAME));
  QCoreApplication::setApplicationVersion(QStringLiteral(VP_VERSION));
  QGuiApplication::setDesktopFileName(QStringLiteral(VP_DESKTOP_ID));

  // Help, version and a wrong code page need no display: read them before Qt connects to one.
  TCommandLine line = ReadCommandLine(ArgumentsOf(argc, argv), true);
  if (Done(line)) return *line.ExitStatus;
  // A job from the command line runs here, with no display and no GUI object.
  if (line.Run.Requested) {
    return RunCommand(line.Run, line.CodePage, line.Verbose);
  }

  QApplication app(argc, argv);
  line = ReadCommandLine(QCoreApplication::arguments(), false);
  if (Done(line)) return *line.ExitStatus;
  SetCodePage(line.CodePage.empty() ? AnsiCodePageOf(LocaleNameFromEnvironment()) : line.CodePage);
  TForm1::SetVerbose(line.Verbose);

  std::unique_ptr<TJobLog> log;
  if (!line.Run.LogPath.empty()) {
    try {
      log = std::make_unique<TJobLog>(line.Run.LogPath);
    } catch (const TIoError& e) {
      std::fprintf(stderr, "%s: cannot open the log '%s': %s\n", VP_PROGRAM_NAME,
                   line.Run.LogPath.c_str(), std::strerror(e.Errno()));
      return 2;
    }
  }

  // --metrics: the window's ports' series while it is open. The server's threads start with the
  // signals blocked: the window's handler runs on its own thread.
  TRunMetricsOut metrics(line.Run);
  if (metrics.On()) {
    const TBlockedSignals blocked;
    if (const std::string error = metrics.Start(); !error.empty()) {
      std::fprintf(stderr, "%s: %s\n", VP_PROGRAM_NAME, error.c_str());
      return 2;
    }
  }

  // The window keeps its choices for the next start; --fresh starts without them and keeps them
  // only once something was changed.
  const std::unique_ptr<QSettings> settings = UserSettings();
  std::optional<TFreshSettings> fresh;
  if (settings && line.Fresh) fresh.emplace(*settings);
  TForm1 form(nullptr, fresh ? fresh->Scratch() : settings.get());
  if (fresh) fresh->Started(form);
  form.SetAskPolicy({!line.Run.NoStatus, line.Run.ExpectReady});
  // Over the kept time-out, for this run: the line dialog shows it and keeps what it chooses.
  if (line.Run.TimeoutSec) SetDeviceTimeout(std::chrono::seconds{*line.Run.TimeoutSec});
  if (log) form.SetJobLog(std::move(log));
  // A logout or a kill ends the program as closing the window does: the port is restored.
  new TCloseOnSignals(form);  // owned by the window
  if (metrics.On()) form.SetMetrics(metrics.Series());
  // The icon only decorates the frame and the task bar, and looking it up in the theme and
  // decoding its sizes costs as much as building the window: it waits for the first paint.
  AfterFirstPaint(form, [] { QApplication::setWindowIcon(ProgramIcon()); });
  form.show();
  // Building the window left freed heap behind (font lists, layouts); give it back.
  QTimer::singleShot(250, [] { malloc_trim(0); });
  const int status = app.exec();
  if (fresh) fresh->Keep();
  return status;
}
