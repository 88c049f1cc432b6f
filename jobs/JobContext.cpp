/*
 * Makes a job's link: a serial link on Comm1 for Com, otherwise a writer on D's path.
 */
#include "JobContext.h"

#include "SerialLink.h"
#include "WriterLink.h"

std::unique_ptr<TLink> MakeLink(TFormState& form, TRunMode side) {
  if (side == TRunMode::Com) return std::make_unique<TSerialLink>(form.Comm1);
  return std::make_unique<TWriterLink>(form.LptPath(), form.LptMayCreate());
}
