#include "CommandRun.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "CodeSet.h"
#include "ErrorText.h"
#include "FormState.h"
#include "JobLog.h"
#include "LinkPolicy.h"
#include "LptWriter.h"
#include "MonitorOut.h"
#include "Payloads.h"
#include "PlanCommand.h"
#include "PortRun.h"
#include "RunProgress.h"
#include "RunSignals.h"
#include "SendBytes.h"
#include "SocketPrinter.h"
#include "Totals.h"
#include "TtyKind.h"
#include "VerboseOut.h"
#include "Verdict.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// "COMn"/"LPTn" with n >= 1, any case.
bool IsNumbered(std::string_view name, std::string_view prefix) {
  if (name.size() <= prefix.size() || !StartsWithNoCase(name, prefix)) return false;
  for (char c : name.substr(prefix.size()))
    if (c < '0' || c > '9') return false;
  return name[prefix.size()] != '0';
}

bool LooksSerial(std::string_view base) {
  return base.starts_with("tty") || base.starts_with("rfcomm");
}

// The text file in UTF-8, its line ends as the window's memo gives them (CR LF), in the code page.
std::optional<std::string> ReadText(const QString& path, std::string* reason) {
  TRawBytes read;
  if (!ReadSendBytes(QFile::encodeName(path).toStdString(), TSendSource::Any, read, reason))
    return {};
  const std::string_view bytes = read.View();
  QString text = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(u'\r', u'\n');
  text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  return ToCodeSet(text);
}

int UsageError(const QString& message) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name,
               message.toLocal8Bit().constData());
  return 2;
}

}  // namespace

bool IsSerialPortName(const std::string& name) {
  if (IsNumbered(name, "com")) return true;
  if (IsNumbered(name, "lpt") || StartsWithNoCase(name, "socket://")) return false;
  if (name.find('/') == std::string::npos) return LooksSerial(name);
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0)
    return S_ISCHR(st.st_mode) && IsTerminalDevice(st.st_rdev).value_or(false);
  // Not there now: an unplugged adapter, by its name.
  return LooksSerial(std::filesystem::path(name).filename().string());
}

namespace {

// What a port name stands for, so that two names of one port are told: a network printer by its
// host (in any case) and port number, a device by its number, a file by its inode, and a file
// still to be made by its folder, links followed, and its name.
std::string PortIdentity(const std::string& path, bool fileAsked, bool serial) {
  if (!fileAsked) {
    try {
      if (const std::optional<TSocketAddress> socket = ParseSocketName(path)) {
        std::string host = socket->host;
        for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return "socket " + host + " " + socket->port;
      }
    } catch (const TIoError&) {
      return "name " + path;  // malformed: the job says how
    }
  }
  const std::filesystem::path system = fileAsked ? path
                                       : serial  ? ComDevicePath(path)
                                                 : LptDevicePath(path);
  struct stat st {};
  if (::stat(system.c_str(), &st) == 0) {
    if (S_ISCHR(st.st_mode)) return "device " + std::to_string(st.st_rdev);
    return "file " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
  }
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::weakly_canonical(
      std::filesystem::absolute(system, error).parent_path(), error);
  return "path " + (error ? system.lexically_normal() : folder / system.filename()).string();
}

}  // namespace

int RunCommand(const TRunOptions& o, const std::string& codePage, bool verbose) {
  SetCodePage(codePage.empty() ? AnsiCodePageOf(LocaleNameFromEnvironment()) : codePage);
  if (o.TimeoutSec) SetDeviceTimeout(std::chrono::seconds{*o.TimeoutSec});
  std::string text = DefaultPrintText();
  if (o.TextPath) {
    std::string why;
    std::optional<std::string> read = ReadText(*o.TextPath, &why);
    if (!read)
      return UsageError(
          QStringLiteral("--text '%1': %2").arg(*o.TextPath, QString::fromLocal8Bit(why)));
    text = std::move(*read);
  }
  if (o.Job == "plan") return RunPlanCommand(o, text);
  std::optional<TRawBytes> raw;
  if (o.FilePath) {
    const QString name = *o.FilePath == QStringLiteral("-") ? QStringLiteral("standard input")
                                                            : QFileInfo(*o.FilePath).fileName();
    raw.emplace();
    raw->job = "file";
    raw->label = ToCodeSet(name);
    std::string why;
    if (!ReadSendBytes(QFile::encodeName(*o.FilePath).toStdString(), TSendSource::Any, *raw, &why))
      return UsageError(
          QStringLiteral("--file '%1': %2").arg(*o.FilePath, QString::fromLocal8Bit(why)));
  } else if (o.Job == "hex") {
    raw.emplace();
    raw->job = "hex";
    raw->label = "hex bytes";
    raw->bytes = o.HexBytes;
  }

  // Every port is looked at before any is opened: a wrong name is a usage error of the run.
  std::vector<std::unique_ptr<TPortRun>> runs;
  std::map<std::string, TPortRun*> byPort;
  std::map<std::string, QString> typedAs;  // each port by what it stands for
  for (const QString& typed : o.Ports) {
    // "file:PATH" is the one way to have a file made: a mistyped device name or an unplugged
    // printer must not become a new file that swallows the job.
    QString portName = typed;
    auto p = std::make_unique<TPortRun>();
    p->fileAsked = portName.startsWith(QStringLiteral("file:"), Qt::CaseInsensitive);
    if (p->fileAsked) portName = portName.mid(5);
    if (portName.isEmpty()) return UsageError(QStringLiteral("file: needs a path"));
    // As the window takes a typed name: in the code page for the texts, in the file name
    // encoding for the system.
    p->port = ToCodeSet(typed);
    p->path = QFile::encodeName(portName).toStdString();
    p->serial = !p->fileAsked && IsSerialPortName(p->path);
    p->mode = p->serial ? TRunMode::Com : TRunMode::Lpt;
    TCommandForm& form = p->form;
    form.SetPrintText(text);
    form.SetLineCount(o.Lines);
    form.SetLineSettings(o.Line);
    form.SetIntervalSec(o.IntervalSec);
    if (p->serial) {
      form.SetComName(p->port);
    } else {
      form.SetLptName(p->port, p->path);
      form.SetLptMayCreate(p->fileAsked);
    }
    const auto [same, added] =
        typedAs.emplace(PortIdentity(p->path, p->fileAsked, p->serial), typed);
    if (!added) {
      return UsageError(
          QStringLiteral("--port '%1' and '%2' are the same port").arg(same->second, typed));
    }
    if (!byPort.emplace(p->port, p.get()).second)
      return UsageError(QStringLiteral("--port '%1' is given twice").arg(typed));
    runs.push_back(std::move(p));
  }

  std::unique_ptr<TJobLog> log, monitorLog;
  const auto openLog = [](std::unique_ptr<TJobLog>& out, const std::string& path,
                          const char* what) {
    try {
      out = std::make_unique<TJobLog>(path);
      return 0;
    } catch (const TIoError& e) {
      return UsageError(QStringLiteral("cannot open the %1 '%2': %3")
                            .arg(QLatin1StringView(what), QString::fromStdString(path),
                                 QString::fromLocal8Bit(std::strerror(e.Errno()))));
    }
  };
  const std::string logPath = o.LogPath.empty() ? "-" : o.LogPath;
  if (const int status = openLog(log, logPath, "log"); status != 0) return status;
  if (!o.MonitorPath.empty() && o.MonitorPath != logPath) {
    if (const int status = openLog(monitorLog, o.MonitorPath, "monitor"); status != 0)
      return status;
  }
  ::signal(SIGPIPE, SIG_IGN);  // a log reader gone: the write says so

  const auto ports = static_cast<std::int64_t>(runs.size());
  TSoakTotals overall;
  TProgress progress(o.Cycles > 0 ? o.Cycles * ports : 0, o.Forever);
  std::atomic<bool> logFailed{false};
  std::atomic<bool> warnedUnconfirmed{false};
  overall.Start();
  for (auto& p : runs) p->totals.Start();
  // Every port's records go through one sink, one at a time.
  std::mutex recordMutex;
  const TRecordSink sink = [&](const TJobRecord& record) {
    std::lock_guard lock(recordMutex);
    if (!log->WriteRecord(record)) logFailed.store(true);
    if (!record.confirmed && !warnedUnconfirmed.exchange(true)) {
      std::fprintf(stderr,
                   "%s: warning: the printer on %s has not answered a status request, so its "
                   "jobs are unconfirmed; --no-status stops asking, --expect-ready fails "
                   "them\n",
                   program_invocation_short_name, record.port.c_str());
    }
    overall.Add(record);
    if (const auto found = byPort.find(record.port); found != byPort.end()) {
      TPortRun& p = *found->second;
      p.totals.Add(record);
      if (o.Cycles > 0 && record.cycle >= o.Cycles) p.form.SetRunning(p.mode, false);
    }
    progress.Show(overall.Snapshot(), false);
  };
  for (auto& p : runs) {
    p->form.SetAskPolicy({!o.NoStatus, o.ExpectReady});
    p->form.SetRecordSink(sink);
  }

  // Until the run returns: a signal that comes once the watch has ended still lets the totals
  // be written.
  const TBlockedSignals blocked;
  std::atomic<int> signal{0};
  std::atomic<bool> cut{false};
  bool monitorFailed = false;
  {
    // Their threads start once the signals are blocked: a signal never lands on one of them.
    std::optional<TMonitorOut> monitor;
    if (!o.MonitorPath.empty()) monitor.emplace(monitorLog ? *monitorLog : *log);
    std::optional<TVerboseOut> verboseOut;
    if (verbose) verboseOut.emplace(program_invocation_short_name);
    const auto cutNow = [&] {
      cut.store(true);
      for (auto& p : runs) p->form.CancelJob(p->job);
    };
    // The line being sent may still go out; whatever is left after this is cut, so that the
    // ports are closed and the totals written within a second of the signal.
    TSignalWatch watch(
        blocked,
        [&](int count, int signo) {
          if (count == 1) {
            signal.store(signo);
            progress.Say("stopping after the line being sent (again: at once)");
            for (auto& p : runs) {
              p->job.StopAfterLine();
              p->form.SetRunning(p->mode, false);
            }
          } else {
            cutNow();
          }
        },
        cutNow, kSignalGrace);

    std::vector<std::thread> threads;
    threads.reserve(runs.size());
    for (auto& p : runs)
      threads.emplace_back(
          [&o, &raw, &signal, &cut, run = p.get()] { RunPort(*run, o, raw, signal, cut); });
    for (std::thread& t : threads) t.join();
    if (o.Job == "status") {
      for (auto& p : runs)
        if (!log->Write(StatusJson(*p))) logFailed.store(true);
    }
    if (monitor) monitorFailed = monitor->Failed();
  }
  for (auto& p : runs) p->form.SetRecordSink(nullptr);
  overall.Stop();
  for (auto& p : runs) p->totals.Stop();
  const bool stopped = signal.load() != 0 || cut.load();
  bool anyFailed = false;
  bool anyUnconfirmed = false;
  std::size_t unsent = 0;
  if (o.Job == "status") {
    for (auto& p : runs) anyFailed = anyFailed || !p->statusOk;
    progress.Say("");
  } else {
    progress.Show(overall.Snapshot(), true);
    if (!log->FlushRecords()) logFailed.store(true);
    for (auto& p : runs) {
      const std::size_t portUnsent = p->dropped + p->totals.Snapshot().unsent;
      unsent += portUnsent;
      if (!log->Write(TotalsJson(p->totals.Snapshot(), p->port, o.Job, stopped, portUnsent)))
        logFailed.store(true);
    }
    const TSoakTotals::TSnapshot t = overall.Snapshot();
    if (runs.size() > 1 && !log->Write(OverallJson(t, runs.size(), o.Job, stopped, unsent)))
      logFailed.store(true);
    anyFailed = t.failed > 0;
    anyUnconfirmed = t.unconfirmed > 0;
  }
  const bool writeFailed = logFailed.load() || monitorFailed;
  if (writeFailed) {
    std::fprintf(stderr, "%s: the %s could not be written whole\n", program_invocation_short_name,
                 logFailed.load() ? "log" : "monitor");
  }
  return RunExitStatus(anyFailed, anyUnconfirmed, unsent, writeFailed, signal.load());
}
