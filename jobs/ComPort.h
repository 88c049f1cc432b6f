#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class TComm;
struct TSendWait;

// The line settings the program always opens with, whatever the link had stored: the name and
// rate, space parity with parity checking, no XON/XOFF. Then opens; throws TIoError.
void OpenForPrinter(TComm& comm, const std::string& name, std::int32_t baud);

// The serial wrappers over Form1->Comm1. Failures become false; nothing is thrown.
bool OpenComPort(const std::string& name, std::int32_t baud);
// Why the last OpenComPort failed: its errno, 0 after a success.
int LastOpenError();
// The same in words (FailureReason), naming the program that holds the port; empty after a
// success.
const std::string& LastOpenReason();
bool CloseComPort();
// Queues the bytes whole, whatever their length; true means queued, not printed. While the
// queue is full it waits as `wait` says; the two-argument form is for the UI thread.
bool SendComData(const char* bytes, std::size_t length);
bool SendComData(const char* bytes, std::size_t length, const TSendWait& wait);
inline bool SendComData(std::string_view bytes) { return SendComData(bytes.data(), bytes.size()); }
inline bool SendComData(std::string_view bytes, const TSendWait& wait) {
  return SendComData(bytes.data(), bytes.size(), wait);
}

// How a send waits for room when the line is slower than the program. On the UI thread the
// window keeps painting and a close request ends the wait; on the serial worker its Stop, the
// program's exit (which stops it) and a close request end it.
const TSendWait& UiSendWait();
const TSendWait& WorkerSendWait();
