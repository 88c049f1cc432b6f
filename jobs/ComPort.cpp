#include "ComPort.h"

#include <cerrno>

#include "ErrorText.h"
#include "FormState.h"

namespace {
int lastOpenError = 0;       // the UI thread's alone, as are opens
std::string lastOpenReason;  // the same
}  // namespace

void OpenForPrinter(TComm& comm, const std::string& name, std::int32_t baud) {
  comm.CommName = name;
  comm.BaudRate = baud;
  comm.Parity = TParity::Space;
  comm.ParityCheck = true;
  comm.Outx_XonXoffFlow = false;
  comm.Inx_XonXoffFlow = false;
  comm.Open();
}

bool OpenComPort(const std::string& name, std::int32_t baud) {
  try {
    OpenForPrinter(Form1->Comm1, name, baud);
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
