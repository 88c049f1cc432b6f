#include "SocketPrinter.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "IoError.h"
#include "LinkTap.h"
#include "PrinterStatus.h"

namespace {

using Clock = TWaitClock;

constexpr std::string_view kScheme = "socket://";
constexpr std::string_view kDefaultPort = "9100";

std::atomic<TResolver> resolver{nullptr};

// ASCII-only folding, with no locale: 32 is the distance from 'A' to 'a', and every byte outside
// A-Z compares as it is.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Names in the reserved "invalid" top-level domain never resolve: answered here, without asking
// any name server.
bool IsInvalidDomain(std::string_view host) {
  // Dropping one trailing dot lets the fully qualified "printer.invalid." match as well.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view kTld = "invalid";
  if (host.size() < kTld.size()) return false;
  const std::string_view tail = host.substr(host.size() - kTld.size());
  // Only a whole label counts: "invalid" and "x.INVALID" match, while "notinvalid" does not,
  // because the byte before the tail must be a dot.
  return EqualsIgnoringCase(tail, kTld) &&
         (host.size() == kTld.size() || host[host.size() - kTld.size() - 1] == '.');
}

[[noreturn]] void Malformed(std::string_view name) {
  throw TIoError(EINVAL, "not a socket://HOST[:PORT] name: " + std::string(name),
                 TIoError::TCause::NetworkAddress);
}

[[noreturn]] void LookupFailed(int err, const std::string& what) {
  throw TIoError(err, "look up " + what, TIoError::TCause::HostLookup);
}

// The errno that stands for a getaddrinfo failure; `saved` is errno for EAI_SYSTEM.
int LookupErrno(int rc, int saved) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return ENXIO;  // no such printer
    case EAI_AGAIN:
      return EAGAIN;
    case EAI_MEMORY:
      return ENOMEM;
    case EAI_SYSTEM:
      return saved != 0 ? saved : EIO;
    // Failures with no closer errno, EAI_FAIL among them, become EIO.
    default:
      return EIO;
  }
}

struct TAddrInfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using TAddrInfo = std::unique_ptr<addrinfo, TAddrInfoFree>;

// One lookup on a helper thread. getaddrinfo cannot be interrupted, so a lookup that outlives
// its deadline is left to finish on its own: the thread owns its share of this state and
// signals the eventfd when done.
struct TLookup {
  std::mutex mutex;
  bool done = false;
  // Meaningful only once done is set under the mutex.
  int rc = EAI_SYSTEM;
  int saved = 0;
  TAddrInfo result;
  TUniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

TAddrInfo Resolve(const TSocketAddress& address, Clock::time_point until, const std::string& what,
                  const TCancel* cancel) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // A numeric host needs no lookup.
  if (::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &list) == 0)
    return TAddrInfo(list);
  if (IsInvalidDomain(address.host)) LookupFailed(ENXIO, what);

  // Second pass allows names; the port stays numeric because ParseSocketName already wrote it in
  // decimal.
  hints.ai_flags = AI_NUMERICSERV;
  // Shared between caller and thread, so the state stays alive until whichever side finishes last
  // lets it go.
  auto lookup = std::make_shared<TLookup>();
  if (!lookup->wake) {
    const int err = errno;
    ThrowIoError(err, "eventfd for " + what);
  }
  // Read once, so the thread uses the resolver set at the time of the call even if SetResolver
  // changes it later.
  const TResolver resolve = resolver.load();
  try {
    // Captures hints and address by value, because the thread may outlive the caller's objects.
    std::thread([lookup, hints, address, resolve] {
      addrinfo* found = nullptr;
      const int rc = (resolve != nullptr ? resolve : ::getaddrinfo)(
          address.host.c_str(), address.port.c_str(), &hints, &found);
      // Taken right after the call, before locking can change errno; it matters only for
      // EAI_SYSTEM.
      const int saved = errno;
      {
        std::lock_guard lock(lookup->mutex);
        lookup->rc = rc;
        lookup->saved = saved;
        lookup->result.reset(found);
        lookup->done = true;
      }
      const std::uint64_t one = 1;
      // Written after done is set, so a readable eventfd means the result is ready.
      [[maybe_unused]] const ssize_t n = ::write(lookup->wake.Get(), &one, sizeof one);
    }).detach();  // see TLookup
  } catch (const std::system_error& e) {
    ThrowIoError(e.code().value(), "thread to look up " + what);
  }
  // WaitForFd returns 0 at the deadline, which ends the loop.
  while (WaitForFd(lookup->wake.Get(), POLLIN, until, what, cancel) != 0) {
    std::lock_guard lock(lookup->mutex);
    if (!lookup->done) continue;
    if (lookup->rc != 0) LookupFailed(LookupErrno(lookup->rc, lookup->saved), what);
    return std::move(lookup->result);
  }
  // The thread keeps running; its result is freed with the last reference to the shared state.
  LookupFailed(ETIMEDOUT, what);
}

}  // namespace

std::optional<TSocketAddress> ParseSocketName(std::string_view name) {
  if (name.size() < kScheme.size() || !EqualsIgnoringCase(name.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  std::string_view rest = name.substr(kScheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);  // as printing systems write it

  TSocketAddress address;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) Malformed(name);
    address.host = rest.substr(1, close - 1);
    if (address.host.find(':') == std::string::npos) Malformed(name);  // brackets are for IPv6
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') Malformed(name);
      port = rest.substr(1);
      // "[::1]:" with nothing after the colon is refused.
      if (port.empty()) Malformed(name);
    }
  } else {
    const std::size_t colon = rest.find(':');
    address.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = rest.substr(colon + 1);
      // An IPv6 address must be bracketed, or its last group would read as the port.
      if (port.empty() || port.find(':') != std::string_view::npos) Malformed(name);
    }
  }
  if (address.host.empty() || address.host.find_first_of("/[]@ ") != std::string::npos)
    Malformed(name);
  if (port.empty()) {
    address.port = kDefaultPort;
    return address;
  }
  // The end check refuses trailing text such as "91a", and the range check refuses 0 and 65536.
  // Rewriting the number turns "09100" into "9100".
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535 ||
      port.front() == '+')
    Malformed(name);
  address.port = std::to_string(number);
  return address;
}

TUniqueFd ConnectSocket(const TSocketAddress& address, Clock::time_point until,
                        const std::string& what, const TCancel* cancel) {
  const TAddrInfo list = Resolve(address, until, what, cancel);
  // The count of addresses still to try, including the current one, so the share below never
  // divides by zero.
  std::size_t left = 0;
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) ++left;
  int err = ENXIO;
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next, --left) {
    TUniqueFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      err = errno;
      continue;
    }
    if (::connect(fd.Get(), a->ai_addr, a->ai_addrlen) == 0) return fd;
    err = errno;
    // On a non-blocking socket, EINTR leaves the connect going on, so it is waited for like
    // EINPROGRESS.
    if (err != EINPROGRESS && err != EINTR) continue;  // refused: the next address, or fail now
    const auto now = Clock::now();
    // With 9 s left and three addresses, the first gets 3 s. If it times out, the second gets half
    // of what remains, and the last gets all of it. Once past the deadline, the share is now.
    const auto share = now >= until ? now : now + (until - now) / static_cast<long>(left);
    if (WaitForFd(fd.Get(), POLLOUT, share, what, cancel) == 0) {
      err = ETIMEDOUT;
      continue;
    }
    socklen_t size = sizeof err;
    // SO_ERROR holds the outcome of the connect that went on after EINPROGRESS.
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
    if (err == 0) return fd;
  }
  // err is the last address's failure, or ENXIO when the list was empty.
  ThrowIoError(err, "connect " + what);
}

bool FinishSocket(int fd, std::chrono::milliseconds linger, const std::string& what,
                  const TCancel* cancel, const std::function<bool(std::string_view)>& received) {
  if (::shutdown(fd, SHUT_WR) != 0) {
    // No longer connected: the printer reset the connection (its error may have been told
    // already, to an earlier call).
    const int err = errno;
    ThrowIoError(err == ENOTCONN ? ECONNRESET : err, "shutdown " + what);
  }
  // The printer closes once it has read everything; what it sends back is kept if asked for.
  const auto until = Clock::now() + linger;
  // Replies are only passed on or tapped; nothing is kept here.
  char sink[4096];
  while (WaitForFd(fd, POLLIN, until, what, cancel) != 0) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    // A read of zero is the printer's orderly close.
    if (n == 0) return true;
    if (n > 0) {
      const std::string_view burst(sink, static_cast<std::size_t>(n));
      if (!received) {
        TapLink(what, TBurstWay::Received, burst);
      } else if (received(burst)) {
        return true;
      }
      continue;
    }
    const int err = errno;
    // A transient failure goes back to the wait with the same deadline.
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
    ThrowIoError(err, "finish " + what);
  }
  // The deadline passed with the connection still open.
  return false;
}

// Atomic, because helper threads read it while another thread may set it.
void SetResolver(TResolver r) { resolver.store(r); }
