#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Decoder.h"
#include "LineSpeed.h"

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
};

// What a status request reports. The operator's states are set from any thread.
class TPrinterStates {
 public:
  std::atomic<bool> offline{false};
  std::atomic<bool> paperOut{false};
  std::atomic<bool> coverOpen{false};

  // A kicked drawer reads open for the pulse and a second after it.
  void DrawerKicked(int onMs);
  escpos::TPrinterState Now() const;

 private:
  std::atomic<std::int64_t> drawerOpenUntil_{0};  // steady clock, ns
};

struct TEngineOptions {
  std::string serialLink;  // the link to the pty's slave; empty for none
  bool pacing = true;      // read at the line speed the sender set
  std::string tcp;         // "[HOST:]PORT"; empty for none
  bool tcpIfFree = false;  // skip TCP when the port is taken instead of failing
  std::string fifo;        // empty for none
  escpos::TDecoderOptions decoder;
  std::string capture;  // a file for the raw bytes of every job; empty for none
  std::chrono::milliseconds serialQuiet{2000};  // silence that ends a serial job
};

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
