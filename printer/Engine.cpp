#include "Engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "IoError.h"
#include "UniqueFd.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 64 * 1024;

[[noreturn]] void Throw(int err, const std::string& what) { throw TIoError(err, what); }

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now().time_since_epoch())
      .count();
}

// Writes what the descriptor takes at once; a printer's answer is dropped when nobody reads. A
// client that has gone must not raise SIGPIPE: send() says so where the reply goes to a socket.
void WriteReply(int fd, const std::string& bytes) {
  if (fd < 0 || bytes.empty()) return;
  ssize_t rc = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (rc < 0 && errno == ENOTSOCK) rc = ::write(fd, bytes.data(), bytes.size());
  (void)rc;
}

// "[HOST:]PORT", "[::1]:PORT".
std::pair<std::string, std::string> SplitAddress(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close != std::string::npos && close + 1 < address.size() && address[close + 1] == ':') {
      return {address.substr(1, close - 1), address.substr(close + 2)};
    }
    return {address, ""};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return {"127.0.0.1", address};
  return {address.substr(0, colon), address.substr(colon + 1)};
}

}  // namespace

const char* EndpointName(TEndpointKind kind) {
  switch (kind) {
    case TEndpointKind::Serial:
      return "serial";
    case TEndpointKind::Tcp:
      return "tcp";
    case TEndpointKind::Fifo:
      return "fifo";
    case TEndpointKind::File:
      break;
  }
  return "file";
}

void TPrinterStates::DrawerKicked(int onMs) {
  const std::int64_t until = NowNs() + (std::int64_t{onMs} + 1000) * 1'000'000;
  std::int64_t current = drawerOpenUntil_.load();
  while (current < until && !drawerOpenUntil_.compare_exchange_weak(current, until)) {
  }
}

escpos::TPrinterState TPrinterStates::Now() const {
  return {offline.load(), paperOut.load(), coverOpen.load(), NowNs() < drawerOpenUntil_.load()};
}

namespace {

// One byte stream and its decoder: a serial line, a TCP connection, a FIFO or a file.
class TStream : public escpos::TSink {
 public:
  TStream(TEndpointKind kind, const escpos::TDecoderOptions& options, TListener& listener,
          TPrinterStates& states)
      : kind_(kind), decoder_(options), listener_(listener), states_(states) {}

  int replyFd = -1;
  int captureFd = -1;

  // A job starts with its first event: bytes that print nothing make no job.
  void Bytes(std::string_view bytes) {
    listener_.OnBytes(kind_, bytes.size());
    if (captureFd >= 0) Capture(bytes);
    decoder_.Feed(bytes, *this);
  }
  // The end of a job: a command cut short is dropped, text without LF printed.
  void End() {
    decoder_.EndJob(*this);
    if (inJob_) {
      inJob_ = false;
      listener_.OnJob(kind_, false);
    }
  }
  void Start() {
    if (!inJob_) {
      inJob_ = true;
      listener_.OnJob(kind_, true);
    }
  }
  bool InJob() const { return inJob_; }

  void Capture(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::write(captureFd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk loses the capture, not the job
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void OnEvent(const escpos::TEvent& e) override {
    Start();
    if (e.kind == escpos::TEventKind::Drawer) states_.DrawerKicked(e.onMs);
    if (e.kind == escpos::TEventKind::Status) WriteReply(replyFd, e.reply);
    listener_.OnEvent(kind_, e);
    // On the serial line, where nothing else marks a job's end, a cut does.
    if (e.kind == escpos::TEventKind::Cut && kind_ == TEndpointKind::Serial) {
      inJob_ = false;
      listener_.OnJob(kind_, false);
    }
  }
  escpos::TPrinterState State() override { return states_.Now(); }

 private:
  TEndpointKind kind_;
  escpos::TDecoder decoder_;
  TListener& listener_;
  TPrinterStates& states_;
  bool inJob_ = false;
};

}  // namespace

struct TEngine::TImpl {
  TEngineOptions options;
  TListener& listener;
  TPrinterStates& states;
  TUniqueFd wake;
  std::vector<char> buffer = std::vector<char>(kReadSize);

  // Serial: the pty's master. We hold no slave: a sender looks for other programs that have
  // the port open. While no sender has it open, the master reports a hang-up; it is then looked
  // at on the serial tick instead of polled.
  TUniqueFd master;
  bool hungUp = false;
  std::string link;
  std::optional<TStream> serial;
  TLineSpeed line;
  double credit = 0;  // bytes the line could have carried and we have not read yet
  TClock::time_point lastTick, lastByte;

  // TCP: one connection at a time.
  TUniqueFd listenFd, conn;
  std::string tcpAddress;
  std::optional<TStream> tcp;

  // FIFO: reopened after each writer, so each writer is one job.
  TUniqueFd fifoFd;
  std::string fifoPath;
  bool fifoCreated = false;
  std::optional<TStream> fifo;

  TUniqueFd captureFd;

  TImpl(TEngineOptions o, TListener& l, TPrinterStates& s)
      : options(std::move(o)), listener(l), states(s) {}

  void OpenSerial();
  void OpenTcp();
  void OpenFifo();
  void ReopenFifo();
  void CheckLineSpeed();
  void ReadSerial(TClock::time_point now);
  void Accept();
  void ReadConn();
  void ReadFifo();
};

void TEngine::TImpl::OpenSerial() {
  int m = -1;
  int s = -1;
  if (::openpty(&m, &s, nullptr, nullptr, nullptr) != 0) {
    const int err = errno;
    Throw(err, "cannot open a pseudo-terminal");
  }
  master = TUniqueFd(m);
  TUniqueFd slave(s);
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  // Raw until the sender sets its own line: no echo, no line editing, no CR added.
  termios t{};
  ::tcgetattr(s, &t);
  ::cfmakeraw(&t);
  ::cfsetspeed(&t, B9600);
  ::tcsetattr(s, TCSANOW, &t);
  char name[256];
  if (::ttyname_r(s, name, sizeof name) != 0) Throw(ENOTTY, "the pseudo-terminal has no name");

  // A link left by a printer that did not end cleanly points nowhere: replace it.
  struct stat st {};
  if (::lstat(options.serialLink.c_str(), &st) == 0) {
    struct stat target {};
    if (!S_ISLNK(st.st_mode) || ::stat(options.serialLink.c_str(), &target) == 0) {
      Throw(EEXIST, options.serialLink + " exists (another virtual printer?)");
    }
    ::unlink(options.serialLink.c_str());
  }
  if (::symlink(name, options.serialLink.c_str()) != 0) {
    const int err = errno;
    Throw(err, "cannot create the link " + options.serialLink);
  }
  link = options.serialLink;
  serial.emplace(TEndpointKind::Serial, options.decoder, listener, states);
  serial->captureFd = captureFd.Get();
  serial->replyFd = m;
  lastTick = lastByte = TClock::now();
  // The master reads and answers the slave's settings.
  ReadLineSpeed(m, line);
}

void TEngine::TImpl::OpenTcp() {
  const auto [host, port] = SplitAddress(options.tcp);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    Throw(EINVAL, "bad TCP address " + options.tcp + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  int err = EADDRNOTAVAIL;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    TUniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      err = errno;
      continue;
    }
    const int on = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.Get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.Get(), 4) != 0) {
      err = errno;
      continue;
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&bound), &size);
    char text[INET6_ADDRSTRLEN] = "";
    int boundPort = 0;
    if (bound.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&bound);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      boundPort = ntohs(in6->sin6_port);
      char address[INET6_ADDRSTRLEN + 16];
      std::snprintf(address, sizeof address, "[%s]:%d", text, boundPort);
      tcpAddress = address;
    } else {
      const auto* in4 = reinterpret_cast<const sockaddr_in*>(&bound);
      ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
      boundPort = ntohs(in4->sin_port);
      tcpAddress = std::string(text) + ":" + std::to_string(boundPort);
    }
    listenFd = std::move(fd);
    tcp.emplace(TEndpointKind::Tcp, options.decoder, listener, states);
    tcp->captureFd = captureFd.Get();
    return;
  }
  if (options.tcpIfFree && err == EADDRINUSE) return;
  Throw(err, "cannot listen on " + options.tcp);
}

void TEngine::TImpl::OpenFifo() {
  struct stat st {};
  if (::lstat(options.fifo.c_str(), &st) == 0) {
    if (!S_ISFIFO(st.st_mode)) Throw(EEXIST, options.fifo + " exists and is no FIFO");
  } else if (::mkfifo(options.fifo.c_str(), 0666) != 0) {
    const int err = errno;
    Throw(err, "cannot create the FIFO " + options.fifo);
  } else {
    fifoCreated = true;
  }
  fifoPath = options.fifo;
  fifo.emplace(TEndpointKind::Fifo, options.decoder, listener, states);
  fifo->captureFd = captureFd.Get();
  ReopenFifo();
}

// A fresh read end reports no hang-up until a writer has come and gone.
void TEngine::TImpl::ReopenFifo() {
  fifoFd.Reset();
  fifoFd = TUniqueFd(::open(fifoPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fifoFd) {
    const int err = errno;
    Throw(err, "cannot open the FIFO " + fifoPath);
  }
}

// Looked at before every read: a sender may change the speed between two bytes.
void TEngine::TImpl::CheckLineSpeed() {
  TLineSpeed current;
  if (ReadLineSpeed(master.Get(), current) &&
      (current.baud != line.baud || current.bitsPerChar != line.bitsPerChar)) {
    line = current;
    credit = 0;  // what the old speed carried is gone
    listener.OnLineSpeed(line);
  }
}

void TEngine::TImpl::ReadSerial(TClock::time_point now) {
  std::size_t want = buffer.size();
  if (options.pacing) want = std::min(want, static_cast<std::size_t>(credit));
  if (want == 0) return;
  const ssize_t n = ::read(master.Get(), buffer.data(), want);
  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EINTR || err == EIO) {
      credit = 0;
      return;
    }
    Throw(err, "reading the pseudo-terminal failed");
  }
  // Less than asked for: the line ran dry, and an idle line owes nothing.
  credit = static_cast<std::size_t>(n) < want ? 0 : credit - static_cast<double>(n);
  if (n == 0) return;
  lastByte = now;
  serial->Bytes({buffer.data(), static_cast<std::size_t>(n)});
}

void TEngine::TImpl::Accept() {
  TUniqueFd fd(::accept4(listenFd.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd) return;  // gone again, or out of descriptors for now
  conn = std::move(fd);
  tcp->replyFd = conn.Get();
}

void TEngine::TImpl::ReadConn() {
  const ssize_t n = ::read(conn.Get(), buffer.data(), buffer.size());
  if (n > 0) {
    tcp->Bytes({buffer.data(), static_cast<std::size_t>(n)});
    return;
  }
  const int err = n < 0 ? errno : 0;
  if (err == EAGAIN || err == EINTR) return;
  tcp->End();
  tcp->replyFd = -1;
  conn.Reset();
}

void TEngine::TImpl::ReadFifo() {
  const ssize_t n = ::read(fifoFd.Get(), buffer.data(), buffer.size());
  if (n > 0) {
    fifo->Bytes({buffer.data(), static_cast<std::size_t>(n)});
    return;
  }
  const int err = n < 0 ? errno : 0;
  if (err == EAGAIN || err == EINTR) return;
  fifo->End();
  ReopenFifo();
}

TEngine::TEngine(TEngineOptions options, TListener& listener, TPrinterStates& states)
    : impl_(std::make_unique<TImpl>(std::move(options), listener, states)) {
  TImpl& m = *impl_;
  m.wake = TUniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!m.wake) {
    const int err = errno;
    Throw(err, "cannot create the stop event");
  }
  if (!m.options.capture.empty()) {
    m.captureFd = TUniqueFd(
        ::open(m.options.capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!m.captureFd) {
      const int err = errno;
      Throw(err, "cannot write " + m.options.capture);
    }
  }
  if (!m.options.serialLink.empty()) m.OpenSerial();
  try {
    if (!m.options.tcp.empty()) m.OpenTcp();
    if (!m.options.fifo.empty()) m.OpenFifo();
  } catch (...) {
    if (!m.link.empty()) ::unlink(m.link.c_str());
    throw;
  }
}

TEngine::~TEngine() {
  if (!impl_->link.empty()) ::unlink(impl_->link.c_str());
  if (impl_->fifoCreated) ::unlink(impl_->fifoPath.c_str());
}

void TEngine::Stop() {
  const std::uint64_t one = 1;
  const ssize_t rc = ::write(impl_->wake.Get(), &one, sizeof one);
  (void)rc;
}

const std::string& TEngine::SerialLink() const { return impl_->link; }
std::string TEngine::TcpAddress() const { return impl_->tcpAddress; }
const std::string& TEngine::FifoPath() const { return impl_->fifoPath; }
const escpos::TDecoderOptions& TEngine::DecoderOptions() const { return impl_->options.decoder; }

void TEngine::Run() {
  TImpl& m = *impl_;
  for (;;) {
    const auto now = TClock::now();
    int timeout = 1000;
    bool readSerial = false;
    double slice = 0;
    if (m.serial) {
      m.CheckLineSpeed();
      timeout = 20;  // the window shows a new line speed this soon
      const double rate = m.line.BytesPerSecond();
      if (m.options.pacing && rate > 0) {
        // The bytes the line carried since the last look, read in slices of about 4 ms.
        const double dt = std::chrono::duration<double>(now - m.lastTick).count();
        m.credit = std::min(m.credit + rate * dt, std::max(rate * 0.1, 64.0));
        slice = std::max(1.0, rate * 0.004);
        readSerial = m.credit >= slice;
        if (!readSerial) {
          timeout = std::min(timeout, 1 + static_cast<int>((slice - m.credit) / rate * 1000));
        }
      } else {
        m.credit = static_cast<double>(kReadSize);
        readSerial = true;
      }
      m.lastTick = now;
      if (m.serial->InJob()) {
        const auto quietEnd = m.lastByte + m.options.serialQuiet;
        if (now >= quietEnd) {
          m.serial->End();
        } else {
          timeout = std::min<int>(
              timeout,
              1 + std::chrono::duration_cast<std::chrono::milliseconds>(quietEnd - now).count());
        }
      }
    }

    std::array<pollfd, 5> fds{};
    std::size_t count = 0;
    const auto add = [&](int fd) {
      fds[count] = {fd, POLLIN, 0};
      return count++;
    };
    const std::size_t iWake = add(m.wake.Get());
    if (m.serial && m.hungUp) {
      // A sender opened the link since: the hang-up is over.
      pollfd p{m.master.Get(), POLLIN, 0};
      m.hungUp = ::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) != 0 && (p.revents & POLLIN) == 0;
    }
    const std::size_t iSerial = readSerial && !m.hungUp ? add(m.master.Get()) : fds.size();
    const std::size_t iListen = m.listenFd && !m.conn ? add(m.listenFd.Get()) : fds.size();
    const std::size_t iConn = m.conn ? add(m.conn.Get()) : fds.size();
    const std::size_t iFifo = m.fifoFd ? add(m.fifoFd.Get()) : fds.size();

    if (::poll(fds.data(), count, timeout) < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      Throw(err, "poll failed");
    }
    const auto ready = [&](std::size_t i) { return i < count && fds[i].revents != 0; };
    if (ready(iWake)) return;
    if (readSerial && !ready(iSerial)) {
      // Nothing waiting: an idle line saves up no bytes for later.
      m.credit = std::min(m.credit, slice);
    }
    if (ready(iSerial) && (fds[iSerial].revents & POLLIN) == 0) {
      m.hungUp = true;  // nothing to read, no sender: wait for the next tick
    } else if (ready(iSerial)) {
      const auto t = TClock::now();
      m.CheckLineSpeed();
      if (m.options.pacing && m.line.BytesPerSecond() > 0) {
        const double dt = std::chrono::duration<double>(t - m.lastTick).count();
        m.credit = std::min(m.credit + m.line.BytesPerSecond() * dt,
                            std::max(m.line.BytesPerSecond() * 0.1, 64.0));
        m.lastTick = t;
      }
      m.ReadSerial(t);
    }
    if (ready(iListen)) m.Accept();
    if (ready(iConn)) m.ReadConn();
    if (ready(iFifo)) m.ReadFifo();
  }
}

void DecodeFile(const std::string& path, const escpos::TDecoderOptions& options,
                TListener& listener, TPrinterStates& states) {
  TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    Throw(err, "cannot open " + path);
  }
  TStream stream(TEndpointKind::File, options, listener, states);
  std::vector<char> buffer(kReadSize);
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer.data(), buffer.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      Throw(err, "reading " + path + " failed");
    }
    if (n == 0) break;
    stream.Bytes({buffer.data(), static_cast<std::size_t>(n)});
  }
  stream.End();
}
