#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "IoError.h"
#include "UniqueFd.h"

// "LPTn" (any case, n >= 1) is /dev/lp(n-1); every other name is used as typed.
std::string LptDevicePath(std::string_view name);

// Writes raw bytes to a printer device, FIFO, file or network printer ("socket://HOST[:PORT]",
// one connection) by name, for the length of one job or cycle. Every failure throws TIoError; a
// writer that fails has already released the device.
class TLptWriter {
 public:
  TLptWriter() = default;
  ~TLptWriter();  // closes an open writer, never throws
  TLptWriter(const TLptWriter&) = delete;
  TLptWriter& operator=(const TLptWriter&) = delete;

  using TShared = std::shared_ptr<const std::string>;

  void Open(std::string_view name);
  void Write(std::string_view bytes);
  // Writes prefix, *body, suffix. The body is not copied: the writer holds it until it has
  // handed it over, so lines that share one body (a batch's text) cost the kernel's copy alone.
  void Write(std::string_view prefix, const TShared& body, std::string_view suffix);
  void Close();
  bool IsOpen() const;
  // Called on the writing thread about every 16 ms while the writer waits for a device, so that
  // a job on the UI thread keeps the window painting. Empty: the writer just sleeps.
  void SetProgress(std::function<void()> progress);

  // How long a write may make no progress before it fails (a printer off line).
  static void SetDeviceTimeout(std::chrono::milliseconds timeout);
  static std::chrono::milliseconds DeviceTimeout();
  // Makes every write that waits on a device, now or later, fail at once (program exit).
  static void CancelWaits();
  static void ResetCancel();  // for tests

 private:
  enum class TKind { File, Device, Fifo, Socket };
  // A run of bytes to hand over: in own_ at offset (base null), or in a held body.
  struct TPiece {
    const char* base;
    std::size_t offset;
    std::size_t size;
  };

  bool Buffered() const;
  bool Full() const;
  void Copy(std::string_view bytes);
  void Refer(const TShared& body);
  void Flush();
  void HandOver(iovec* iov, int count);
  void WaitDrained();
  void Discard() noexcept;
  void Release() noexcept;

  TUniqueFd fd_;
  TKind kind_ = TKind::File;
  std::string path_;
  // What is not yet handed over (disk files, sockets): the bytes copied into own_, and the bodies
  // referred to, held by held_. With no body referred to, own_ goes out as it is; otherwise pieces_
  // lists the order up to ownStart_.
  std::unique_ptr<char[]> own_;
  std::size_t used_ = 0;
  std::size_t ownStart_ = 0;
  std::size_t referred_ = 0;
  std::vector<TPiece> pieces_;
  std::vector<TShared> held_;
  std::vector<iovec> iov_;
  std::function<void()> progress_;
};
