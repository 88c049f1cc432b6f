#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LineSettings.h"

class TComm;

// Closes and opens the serial link on a thread of its own: the open looks through every
// process's descriptors, reads lock files and sets the line, none of which may hold up the
// window. One request at a time, in order; a request posted while another waits replaces it,
// so the newest choice is the one opened.
class TSerialOpener {
 public:
  struct TRequest {
    std::uint64_t serial = 0;
    std::string port;                   // the name the link opens
    std::optional<std::int32_t> baud;   // none: only close
    std::string shown;                  // the choosers' texts, for the status line
    std::optional<TLineSettings> line;  // none: the printer's line
  };
  struct TOutcome {
    TRequest request;
    bool open = false;
    std::string reason;              // why not, in words; empty when open
    std::vector<std::string> notes;  // what the open did beyond opening
    std::size_t dropped = 0;         // what the close threw away
    std::string closedPort;          // the port it was thrown away from
  };

  // `done` gets every outcome on the opener's thread; `beforeOpen` runs there before each open.
  TSerialOpener(TComm& comm, std::function<void(TOutcome)> done,
                std::function<void(const std::string& port)> beforeOpen = {});
  ~TSerialOpener();  // drops what waits and waits for the request under way
  TSerialOpener(const TSerialOpener&) = delete;
  TSerialOpener& operator=(const TSerialOpener&) = delete;

  void Post(TRequest request);
  // Drops what waits and waits until the request under way, if any, is done.
  void Stop();

 private:
  void Run(const std::stop_token& stop);

  TComm& comm_;
  std::function<void(TOutcome)> done_;
  std::function<void(const std::string&)> beforeOpen_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::optional<TRequest> next_;  // guarded
  std::jthread thread_;           // last: it goes first
};
