/*
 * Opens and closes the form's serial port for printing and turns exceptions into results.
 * OpenComPort applies the form's chosen line settings, or kPrinterLine when none are chosen,
 * before opening; a TIoError comes back with its errno, any other exception as EIO. CloseComPort
 * turns any exception into false.
 */
#include "ComPort.h"

#include <cerrno>

#include "ErrorText.h"
#include "FormState.h"
#include "LineSettings.h"

void OpenForPrinter(TComm& comm, const std::string& name, std::int32_t baud,
                    const TLineSettings* line) {
  comm.CommName = name;
  comm.BaudRate = baud;
  ApplyLine(comm, line != nullptr ? *line : kPrinterLine);
  comm.Open();
}

TOpenResult OpenComPort(TFormState& form, const std::string& name, std::int32_t baud) {
  try {
    const std::optional<TLineSettings> line = form.LineSettings();
    // The settings are copied out under the form's lock, so a change while opening does not touch
    // the open.
    OpenForPrinter(form.Comm1, name, baud, line ? &*line : nullptr);
    return {};
  } catch (const TIoError& e) {
    // The status line says "open error"; its tooltip says why.
    return {e.Errno(), FailureReason(e, TPortKind::Serial)};
  } catch (const std::exception&) {
    return {EIO, FailureReason(EIO, TPortKind::Serial)};
  }
}

bool CloseComPort(TFormState& form) {
  try {
    form.Comm1.Close();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
