#pragma once

#include <netdb.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "PortWait.h"
#include "UniqueFd.h"

// A network printer that takes raw bytes on a TCP port (AppSocket, JetDirect), named
// "socket://HOST[:PORT]": HOST a name, an IPv4 address or a bracketed IPv6 address, PORT 9100
// when absent.
struct TSocketAddress {
  std::string host;  // brackets removed
  std::string port;  // decimal, 1..65535
};

// nullopt when `name` is not a socket:// name; throws TIoError (EINVAL) when it is one that is
// malformed.
std::optional<TSocketAddress> ParseSocketName(std::string_view name);

// Looks the host up and connects, both before `until`: the job's one deadline. Each address of
// the host gets an equal share of the time left, so an unreachable first address leaves time
// for the next. A refused connection fails at once. `cancel` (may be null) ends every wait.
// Throws TIoError.
TUniqueFd ConnectSocket(const TSocketAddress& address, TWaitClock::time_point until,
                        const std::string& what, const TCancel* cancel);

// After the last byte, once the printer's TCP stack acknowledged every byte: closes the sending
// side and waits, at most `linger`, for the printer to close its side, or for `received` (may be
// empty), which hears each burst it sends back, to say it has the answers it waited for. Without
// `received`, what comes back goes to the link's watcher under the name `what`.
// True when it did either: it has read everything. A printer that resets the connection instead
// lost data: TIoError.
bool FinishSocket(int fd, std::chrono::milliseconds linger, const std::string& what,
                  const TCancel* cancel,
                  const std::function<bool(std::string_view)>& received = {});

// The name lookup, run on a helper thread. Tests put a stand-in here; nullptr: getaddrinfo.
using TResolver = int (*)(const char* host, const char* port, const addrinfo* hints,
                          addrinfo** result);
void SetResolver(TResolver resolver);
