#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class TComm;
struct TLineSettings;

// The line settings the program opens with, whatever the link had stored: the name and rate,
// then `line` when the operator chose one, else space parity with parity checking and no
// XON/XOFF. Then opens; throws TIoError.
void OpenForPrinter(TComm& comm, const std::string& name, std::int32_t baud,
                    const TLineSettings* line = nullptr);

// The serial wrappers over Form1->Comm1. Failures become false; nothing is thrown. The port
// opens with the form's line settings, when chosen.
bool OpenComPort(const std::string& name, std::int32_t baud);
// Why the last OpenComPort failed: its errno, 0 after a success.
int LastOpenError();
// The same in words (FailureReason), naming the program that holds the port; empty after a
// success.
const std::string& LastOpenReason();
bool CloseComPort();
// Queues the bytes whole, whatever their length; true means queued, not printed. A job waits
// for room while the queue is full, until it is cancelled; elsewhere a full queue refuses.
bool SendComData(const char* bytes, std::size_t length);
inline bool SendComData(std::string_view bytes) { return SendComData(bytes.data(), bytes.size()); }
