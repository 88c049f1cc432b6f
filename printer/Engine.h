#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Decoder.h"
#include "LineSpeed.h"
#include "UniqueFd.h"

enum class TEndpointKind { Serial, Tcp, Fifo, File };
const char* EndpointName(TEndpointKind kind);

// Where the printer's output goes. Called on the engine's thread.
class TListener {
 public:
  virtual ~TListener() = default;
  virtual void OnEvent(TEndpointKind from, const escpos::TEvent& event) = 0;
  virtual void OnJob(TEndpointKind from, bool start) = 0;
  virtual void OnBytes(TEndpointKind /*from*/, std::size_t /*count*/) {}
  // The serial settings the sender set, whenever they change.
  virtual void OnLineSpeed(const TLineSpeed& /*line*/) {}
  // The printer's state after each change: a button, a drawer opening or closing.
  virtual void OnState(const escpos::TPrinterState& /*state*/) {}
  // The bytes waiting to print while the printer is stopped, whenever that changes.
  virtual void OnHeld(std::size_t /*bytes*/) {}
  // XOFF (true) or XON (false) went to the serial sender.
  virtual void OnFlow(bool /*xoff*/) {}
};

// What a status request reports. The operator's states are set from any thread; the engine
// hears of each change through ChangeFd.
class TPrinterStates {
 public:
  enum class TFlag { Offline, PaperOut, CoverOpen, PaperNearEnd };

  TPrinterStates();  // throws TIoError
  void Set(TFlag flag, bool on);
  bool Get(TFlag flag) const;

  // A pulse opens the drawer; it closes by itself after this time. Zero stands for a drawer
  // that does not open (jammed or not connected). Set before the engine runs.
  void SetDrawerCloseAfter(std::chrono::milliseconds after) { closeAfter_ = after; }
  void DrawerKicked();
  void CloseDrawer();
  // When the open drawer closes by itself, in steady-clock nanoseconds; 0 while closed.
  std::int64_t DrawerClosesAt() const;

  escpos::TPrinterState Now() const;

  // Readable after a change made through Set, DrawerKicked or CloseDrawer; ClearChange empties
  // it.
  int ChangeFd() const { return changed_.Get(); }
  void ClearChange() const;

 private:
  std::atomic<bool> flags_[4] = {};
  std::atomic<std::int64_t> drawerOpenUntil_{0};  // steady clock, ns
  std::chrono::milliseconds closeAfter_{3000};
  TUniqueFd changed_;
  void Changed() const;
};

struct TEngineOptions {
  std::string serialLink;  // the link to the pty's slave; empty for none
  bool pacing = true;      // read at the line speed the sender set
  // XON/XOFF on the serial line: XOFF once the receive buffer is nearly full, XON once it
  // has drained.
  bool xonXoff = false;
  std::string tcp;         // "[HOST:]PORT"; empty for none
  bool tcpIfFree = false;  // skip TCP when the port is taken instead of failing
  std::string fifo;        // empty for none
  escpos::TDecoderOptions decoder;
  std::string capture;  // a file for the raw bytes of every job; empty for none
  std::chrono::milliseconds serialQuiet{2000};   // silence that ends a serial job
  std::chrono::milliseconds idleTimeout{30000};  // a silent TCP client is closed; 0: never
  // Paper out, cover open and off line clear by themselves this long after Run starts, as when
  // someone loads paper; 0: they stay until the window's buttons clear them.
  std::chrono::milliseconds faultsClearAfter{0};
};

// Bytes a stopped printer takes before it stops reading, as a printer's receive buffer holds
// them: real-time status requests among them are still answered.
constexpr std::size_t kReceiveBuffer = 4096;
// With XON/XOFF: XOFF goes when this much waits, so that what the sender has on its way still
// fits; XON when nothing waits any more.
constexpr std::size_t kXoffAt = kReceiveBuffer - 1024;

// The endpoints and their decoders, served by one poll loop.
class TEngine {
 public:
  // Creates the pty and its link, the listening socket, the FIFO and the capture file; throws
  // TIoError.
  TEngine(TEngineOptions options, TListener& listener, TPrinterStates& states);
  ~TEngine();  // removes the link and the FIFO
  TEngine(const TEngine&) = delete;
  TEngine& operator=(const TEngine&) = delete;

  // Serves until Stop; throws TIoError when an endpoint fails for good.
  void Run();
  // From any thread, and from a signal handler.
  void Stop();

  const std::string& SerialLink() const;
  std::string TcpAddress() const;  // "127.0.0.1:9100"; empty without TCP
  const std::string& FifoPath() const;
  const escpos::TDecoderOptions& DecoderOptions() const;

 private:
  struct TImpl;
  std::unique_ptr<TImpl> impl_;
};

// Decodes a captured byte stream as one job; throws TIoError when it cannot be read.
void DecodeFile(const std::string& path, const escpos::TDecoderOptions& options,
                TListener& listener, TPrinterStates& states);
