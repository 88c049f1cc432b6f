#pragma once

#include <netdb.h>

#include <chrono>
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

// Looks the host up and connects, each within `timeout`; the window keeps painting through
// `progress` meanwhile. A refused connection fails at once. Throws TIoError.
TUniqueFd ConnectSocket(const TSocketAddress& address, std::chrono::milliseconds timeout,
                        const std::string& what, const TProgress& progress);

// After the last byte: closes the sending side and waits, at most `linger`, for the printer to
// close its side. A printer that resets the connection instead lost data: TIoError.
void FinishSocket(int fd, std::chrono::milliseconds linger, const std::string& what,
                  const TProgress& progress);

// The name lookup, run on a helper thread. Tests put a stand-in here; nullptr: getaddrinfo.
using TResolver = int (*)(const char* host, const char* port, const addrinfo* hints,
                          addrinfo** result);
void SetResolver(TResolver resolver);
