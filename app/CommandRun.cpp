#include "CommandRun.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "CodeSet.h"
#include "ComPort.h"
#include "Comm.h"
#include "ErrorText.h"
#include "FormState.h"
#include "JobLog.h"
#include "JobRecord.h"
#include "Jobs.h"
#include "LinkPolicy.h"
#include "LinkWatch.h"
#include "LptWriter.h"
#include "Payloads.h"
#include "PrintLoops.h"
#include "PrinterAsk.h"
#include "SendBytes.h"
#include "SocketPrinter.h"
#include "Totals.h"
#include "TtyKind.h"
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

// Whether a parallel-writer name names nothing: no device, FIFO or file there. A network
// printer's name is looked up by the job, and says itself when it names no host.
bool IsMissing(const std::string& path) {
  try {
    if (ParseSocketName(path)) return false;
  } catch (const TIoError&) {
    return false;  // a malformed address: the job says how
  }
  struct stat st {};
  return ::stat(LptDevicePath(path).c_str(), &st) != 0 && errno == ENOENT;
}

bool LooksSerial(std::string_view base) {
  return base.starts_with("tty") || base.starts_with("rfcomm");
}

// Standard error shows the progress only on a terminal, redrawn at most ten times a second.
class TProgress {
 public:
  TProgress(std::int64_t cycles, bool endless)
      : on_(::isatty(STDERR_FILENO) == 1), cycles_(cycles), forever_(endless) {}
  void Show(const TSoakTotals::TSnapshot& t, bool last) {
    if (!on_) return;
    const auto now = Clock::now();
    if (!last && now - shown_ < 100ms) return;
    shown_ = now;
    std::string line = "\r";
    if (cycles_ > 0) {
      constexpr int kWidth = 20;
      const auto filled =
          static_cast<int>(std::min<std::int64_t>(t.jobs, cycles_) * kWidth / cycles_);
      line += "[" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] ";
      line += std::to_string(t.jobs) + "/" + std::to_string(cycles_) + " cycles";
    } else {
      line += std::to_string(t.jobs) + (forever_ ? " cycles" : t.jobs == 1 ? " job" : " jobs");
    }
    line += ", " + std::to_string(t.lines) + " lines, " + std::to_string(t.failed) + " failed";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.elapsed).count();
    char clock[48];
    std::snprintf(clock, sizeof clock, ", %lld:%02lld:%02lld",
                  static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                  static_cast<long long>(seconds % 60));
    line += clock;
    if (!t.lastFailure.empty()) line += ", last: " + t.lastFailure;
    line += "\x1b[K";
    if (last) line += "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  void Say(const char* text) {
    if (!on_) return;
    std::fprintf(stderr, "\r%s\x1b[K", text);
    std::fflush(stderr);
  }

 private:
  bool on_;
  std::int64_t cycles_;
  bool forever_;
  Clock::time_point shown_{};
};

// The form as the command line fills it. Failures are in the records; standard error keeps to
// the progress.
class TCommandForm : public TFormState {
 protected:
  void FailureLogged(const std::string&) override {}
};

// Ctrl-C, SIGTERM and SIGHUP blocked in this thread, and so in every thread it starts after,
// for as long as this lives: the kernel hands a process's signal to any thread that does not
// block it, and there its default action would end the run with no totals and the ports not
// put back. So this comes before the first thread of a run.
class TBlockedSignals {
 public:
  TBlockedSignals() {
    sigemptyset(&set_);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, s);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~TBlockedSignals() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  TBlockedSignals(const TBlockedSignals&) = delete;
  TBlockedSignals& operator=(const TBlockedSignals&) = delete;
  const sigset_t& Set() const { return set_; }

 private:
  sigset_t set_{}, old_{};
};

// Catches the blocked signals on a thread of its own. The first asks the run to stop after the
// line being sent, and if it has not ended `grace` later, `late` cuts it: a run ends within a
// second of the signal whatever the printer does. The next signal cuts at once.
class TSignalWatch {
 public:
  TSignalWatch(const TBlockedSignals& blocked, std::function<void(int count, int signo)> onSignal,
               std::function<void()> late, std::chrono::milliseconds grace)
      : onSignal_(std::move(onSignal)), late_(std::move(late)), grace_(grace) {
    signals_ = TUniqueFd(::signalfd(-1, &blocked.Set(), SFD_CLOEXEC));
    quit_ = TUniqueFd(::eventfd(0, EFD_CLOEXEC));
    thread_ = std::thread([this] { Watch(); });
  }
  ~TSignalWatch() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(quit_.Get(), &one, sizeof one);
    thread_.join();
  }
  TSignalWatch(const TSignalWatch&) = delete;
  TSignalWatch& operator=(const TSignalWatch&) = delete;

 private:
  void Watch() {
    int count = 0;
    std::optional<Clock::time_point> cutAt;
    for (;;) {
      int timeout = -1;
      if (cutAt) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*cutAt - Clock::now());
        timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
      }
      pollfd fds[2] = {{signals_.Get(), POLLIN, 0}, {quit_.Get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (n == 0 && cutAt) {
        cutAt.reset();
        late_();
        continue;
      }
      signalfd_siginfo info{};
      if (::read(signals_.Get(), &info, sizeof info) != sizeof info) continue;
      ++count;
      if (count == 1) cutAt = Clock::now() + grace_;
      if (count > 1) cutAt.reset();
      onSignal_(count, static_cast<int>(info.ssi_signo));
    }
  }
  std::function<void(int, int)> onSignal_;
  std::function<void()> late_;
  std::chrono::milliseconds grace_;
  TUniqueFd signals_, quit_;
  std::thread thread_;
};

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

// One port's part of a run: its own form (and so its own serial link), job and totals, on a
// thread of its own, so that a printer that stalls holds up nobody else.
struct TPortRun {
  std::string port;  // as the window would show it, in the code page: the records' "port"
  std::string path;  // as the system names it
  bool fileAsked = false;
  bool serial = false;
  TRunMode mode = TRunMode::Lpt;
  TCommandForm form;
  TJob job;
  TSoakTotals totals;
  std::size_t dropped = 0;  // what the serial port threw away at its close
  // --job status: whether the printer answered that it can print, and when and how long it
  // was asked.
  bool statusOk = false;
  std::chrono::system_clock::time_point askedAt;
  std::chrono::nanoseconds askTook{};
};

// Writes every burst the links see as a JSON record, on a thread of its own: a slow reader of
// the monitor file never holds up a job. What fell out of the watch before it was written is
// said in a record of its own.
class TMonitorOut {
 public:
  explicit TMonitorOut(TJobLog& out) : out_(out) {
    watch_.OnFirstNew([this] {
      {
        std::lock_guard lock(mutex_);
        pending_ = true;
      }
      wake_.notify_one();
    });
    thread_ = std::thread([this] { Run(); });
  }
  ~TMonitorOut() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  TMonitorOut(const TMonitorOut&) = delete;
  TMonitorOut& operator=(const TMonitorOut&) = delete;
  bool Failed() const { return failed_.load(); }

 private:
  void Run() {
    for (bool last = false; !last;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return pending_ || stop_; });
        last = stop_;
        pending_ = false;
      }
      std::uint64_t lost = 0;
      std::vector<TBurst> bursts = watch_.TakeNew(&lost);
      if (lost > 0 && !out_.Write("{\"kind\":\"lost\",\"bursts\":" + std::to_string(lost) + "}"))
        failed_.store(true);
      for (const TBurst& burst : bursts)
        if (!out_.Write(BurstJson(burst))) failed_.store(true);
    }
  }
  TJobLog& out_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool pending_ = false, stop_ = false;
  std::atomic<bool> failed_{false};
  TLinkWatch watch_;
  std::thread thread_;
};

// The record of --job status.
std::string StatusJson(const TPortRun& p) {
  TPrinterStatus status = p.form.PrinterStatus();
  std::string why;
  if (!p.statusOk) {
    why = p.form.Reason();
    if (!why.empty() && status.link == TPrinterStatus::TLink::None) {
      // The ask failed on a link that answers (no connection, nothing taken): no answer.
      status.link = p.serial ? TPrinterStatus::TLink::Serial : TPrinterStatus::TLink::Network;
    }
    if (why.empty() && status.link == TPrinterStatus::TLink::None)
      why = "A file or FIFO cannot answer";
    if (why.empty() && !status.answered) why = "The printer did not answer";
    if (why.empty()) why = status.Reason();
  }
  return PrinterStateJson(p.askedAt, p.askTook, p.port, status, p.statusOk, why);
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

// The run of one port, on its thread: opens, runs the job or cycles, lets what is still queued
// go out, closes.
void RunPort(TPortRun& p, const TRunOptions& o, const std::optional<TRawBytes>& raw,
             const std::atomic<int>& signal, const std::atomic<bool>& cut) {
  p.askedAt = std::chrono::system_clock::now();
  const auto start = Clock::now();
  const bool cycles = o.Forever || o.Cycles > 0;
  const std::string& port = p.port;
  bool opened = true;
  const TOpenResult open = p.serial ? OpenComPort(p.form, p.path, o.Baud) : TOpenResult();
  if (!open) {
    opened = false;
    if (o.Job != "status") {
      TJobRecorder recorder(p.form, p.job, port, o.Job);
      recorder.Failure(port + " " + std::to_string(o.Baud) + p.form.LineStatus() + " open error",
                       open.reason);
    }
    p.form.SetFailure(port + " open error", port, open.reason);
  } else if (!p.serial && !p.fileAsked && IsMissing(p.path)) {
    // Nothing to send to: said before any byte goes anywhere.
    opened = false;
    const std::string why = FailureReason(ENOENT, TPortKind::Serial);
    if (o.Job != "status") {
      TJobRecorder recorder(p.form, p.job, port, o.Job);
      recorder.Failure(port + (o.Job == "batch" ? " data error" : " data send error"), why);
    }
    p.form.SetFailure(port + " data send error", port, why);
    std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, port.c_str(), why.c_str());
  } else if (p.serial) {
    // A stale lock file removed, a left exclusive mode cleared: said, as the window does.
    for (const std::string& note : p.form.Comm1.OpenNotes())
      std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, note.c_str());
  }
  if (opened && o.Job == "status") {
    // Asked, not printed: no record of its own.
    const std::unique_ptr<TLink> link = MakeLink(p.form, p.mode);
    TJobContext ask{p.form, p.mode, *link, p.job};
    AskJob(ask);
  } else if (opened && cycles) {
    p.form.SetRunning(p.mode, true);
    if (raw) {
      RawLoop(p.form, p.mode, p.job, *raw);
    } else {
      PrintLoop(p.form, p.mode, p.job);
    }
  } else if (opened) {
    RunJob(p.form, p.mode, p.job, [&](TJobContext& job) {
      if (raw) {
        RawJob(job, *raw);
      } else if (o.Job == "text") {
        SendTextJob(job);
      } else if (o.Job == "kick") {
        OpenBoxJob(job);
      } else {
        BatchJob(job);
      }
    });
  }
  if (o.Job == "status") {
    p.askTook = Clock::now() - start;
    const TPrinterStatus status = p.form.PrinterStatus();
    p.statusOk = p.form.Reason().empty() && status.link != TPrinterStatus::TLink::None &&
                 status.answered && !status.Stopped();
  }
  if (opened && p.serial) {
    // Jobs leave only once their bytes are on the wire; what is still queued is nobody's
    // job's. It goes out before the port closes, unless the printer takes nothing for the
    // device time-out or a signal ends the run.
    std::size_t left = p.form.Comm1.Unsent();
    auto progressAt = Clock::now();
    while (left > 0 && signal.load() == 0 && !cut.load() &&
           Clock::now() - progressAt < DeviceTimeout()) {
      std::this_thread::sleep_for(10ms);
      const std::size_t now = p.form.Comm1.Unsent();
      if (now < left) progressAt = Clock::now();
      left = now;
    }
    CloseComPort(p.form);  // puts back the line settings it found
    p.dropped = p.form.Comm1.Dropped();
  }
}

}  // namespace

int RunCommand(const TRunOptions& o, const std::string& codePage) {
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
    std::optional<TMonitorOut> monitor;
    if (!o.MonitorPath.empty()) monitor.emplace(monitorLog ? *monitorLog : *log);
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
