#include "ComPort.h"

#include "FormState.h"

bool OpenComPort(const std::string& name, std::int32_t baud) {
  try {
    TComm& comm = Form1->Comm1;
    comm.CommName = name;
    comm.BaudRate = baud;
    comm.Parity = TParity::Space;
    comm.ParityCheck = true;
    comm.Outx_XonXoffFlow = false;
    comm.Inx_XonXoffFlow = false;
    comm.Open();
    return true;
  } catch (const std::exception&) {
    return false;  // the status line says "open error"; the cause is not shown
  }
}

bool CloseComPort() {
  try {
    Form1->Comm1.Close();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool SendComData(const char* bytes, std::size_t length) {
  return Form1->Comm1.Write(bytes, length);
}
