#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "IoError.h"
#include "UniqueFd.h"

// "LPTn" (any case, n >= 1) is /dev/lp(n-1); every other name is used as typed.
std::string LptDevicePath(std::string_view name);

// Writes raw bytes to a printer device, FIFO or file by name, for the length of one job or
// cycle. Every failure throws TIoError; a writer that fails has already released the device.
class TLptWriter {
 public:
  TLptWriter() = default;
  ~TLptWriter();  // closes an open writer, never throws
  TLptWriter(const TLptWriter&) = delete;
  TLptWriter& operator=(const TLptWriter&) = delete;

  void Open(std::string_view name);
  void Write(std::string_view bytes);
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
  enum class TKind { File, Device, Fifo };

  void HandOver(const char* data, std::size_t size);
  void Flush();
  void WaitDrained();
  void Release() noexcept;

  TUniqueFd fd_;
  TKind kind_ = TKind::File;
  std::string path_;
  std::unique_ptr<char[]> buffer_;  // disk files only
  std::size_t used_ = 0;
  std::function<void()> progress_;
};
