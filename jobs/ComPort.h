#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Comm.h"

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
// Queues the bytes whole, whatever their length, as the bytes of the job on this thread; true
// means queued, not printed: WaitComData tells when they are on the wire. A job waits for room
// while the queue is full, until it is cancelled or the printer takes nothing for the device
// time-out; elsewhere a full queue refuses. `sent` says where the bytes went, or why not.
bool SendComData(const char* bytes, std::size_t length, TComm::TSend* sent = nullptr);
inline bool SendComData(std::string_view bytes, TComm::TSend* sent = nullptr) {
  return SendComData(bytes.data(), bytes.size(), sent);
}
// Waits until the job's bytes up to `sent` are on the wire. A job that was cancelled, or whose
// printer took nothing for the device time-out, has what it still had on our side taken back;
// `unsent` (may be null) says how many bytes that was.
TComm::TWire WaitComData(const TComm::TSend& sent, std::size_t* unsent = nullptr,
                         const std::function<void(std::uint64_t)>& progress = {});
// Takes back what the job on this thread still has on our side; returns how many bytes.
std::size_t WithdrawComData();
// Why a serial block did not reach the wire, in words (FailureReason).
std::string ComFailureReason(TComm::TWire outcome);
