#include "ComPort.h"

#include <cerrno>

#include "ErrorText.h"
#include "FormState.h"
#include "LineSettings.h"

namespace {
// The thread that opened reads them: each port of a run opens on its own thread.
thread_local int lastOpenError = 0;
thread_local std::string lastOpenReason;
}  // namespace

void OpenForPrinter(TComm& comm, const std::string& name, std::int32_t baud,
                    const TLineSettings* line) {
  comm.CommName = name;
  comm.BaudRate = baud;
  ApplyLine(comm, line != nullptr ? *line : kPrinterLine);
  comm.Open();
}

bool OpenComPort(const std::string& name, std::int32_t baud) {
  try {
    const std::optional<TLineSettings> line = JobForm().LineSettings();
    OpenForPrinter(JobForm().Comm1, name, baud, line ? &*line : nullptr);
    lastOpenError = 0;
    lastOpenReason.clear();
    return true;
  } catch (const TIoError& e) {
    lastOpenError = e.Errno();  // the status line says "open error"; its tooltip says why
    lastOpenReason = FailureReason(e, TPortKind::Serial);
  } catch (const std::exception&) {
    lastOpenError = EIO;
    lastOpenReason = FailureReason(EIO, TPortKind::Serial);
  }
  return false;
}

int LastOpenError() { return lastOpenError; }
const std::string& LastOpenReason() { return lastOpenReason; }

bool CloseComPort() {
  try {
    JobForm().Comm1.Close();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool SendComData(const char* bytes, std::size_t length, TComm::TSend* sent) {
  return JobForm().Comm1.Write(bytes, length, CurrentCancel(), sent);
}

TComm::TWire WaitComData(const TComm::TSend& sent, std::size_t* unsent,
                         const std::function<void(std::uint64_t)>& progress) {
  const TComm::TWire outcome = JobForm().Comm1.WaitOnWire(sent, CurrentCancel(), progress);
  std::size_t dropped = 0;
  if (outcome == TComm::TWire::Cancelled || outcome == TComm::TWire::Stalled)
    dropped = WithdrawComData();
  if (unsent != nullptr) *unsent = dropped;
  return outcome;
}

std::size_t WithdrawComData() { return JobForm().Comm1.Withdraw(CurrentCancel()); }

std::string ComFailureReason(TComm::TWire outcome) {
  switch (outcome) {
    case TComm::TWire::Cancelled:
      return FailureReason(ECANCELED, TPortKind::Serial);
    case TComm::TWire::Stalled:
      return FailureReason(ETIMEDOUT, TPortKind::Serial);
    case TComm::TWire::Closed:
    case TComm::TWire::OnWire:
      break;
  }
  return FailureReason(ENOTCONN, TPortKind::Serial);
}
