#include "ComPort.h"

#include <cerrno>

#include "ErrorText.h"
#include "FormState.h"
#include "LineSettings.h"

namespace {
int lastOpenError = 0;       // the UI thread's alone, as are opens
std::string lastOpenReason;  // the same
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
    const std::optional<TLineSettings> line = Form1->LineSettings();
    OpenForPrinter(Form1->Comm1, name, baud, line ? &*line : nullptr);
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
    Form1->Comm1.Close();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool SendComData(const char* bytes, std::size_t length) {
  return Form1->Comm1.Write(bytes, length, CurrentCancel());
}
