#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "FormState.h"
#include "JobRecord.h"
#include "Link.h"

// What a job works with, handed to it by whoever starts it (a button's handler, a continuous
// worker, the command line's run for one port): the form whose settings it reads and whose
// status it writes, the side it was started from (whose texts it uses), its link to the
// printer, its cancel switch and its record. A job reaches nothing else.
struct TJobContext {
  TFormState& form;
  TRunMode side;
  TLink& link;
  TJob& job;
  TJobRecorder* record = nullptr;  // null: the job makes no record
  // A batch's count of lines where whoever starts it names one (a test plan's batch step); none:
  // the form's.
  std::optional<std::int32_t> lines = std::nullopt;

  bool Serial() const { return side == TRunMode::Com; }
  // The port as the status line names it: the serial chooser's text, or D.
  std::string Port() const { return Serial() ? form.ComName() : form.LptName(); }
  // The port as standard error names it: the serial chooser's text, or D's path.
  std::string Subject() const { return Serial() ? form.ComName() : form.LptPath(); }

  void Status(std::string_view text) { form.SetStatus(text, &job); }
  void Status(std::string_view text, std::string_view note) { form.SetStatus(text, note, &job); }
  // A failure: the status text and why, in the record and on the status line.
  // `error`: the link's errno, where the link failed.
  void Failure(std::string_view text, std::string_view reason, int error = 0) {
    if (record != nullptr) record->Failure(text, reason, error);
    form.SetFailure(text, Subject(), reason, &job);
  }
  // The job was cancelled: the port's name + " cancelled", and how far it got.
  void Cancelled(const std::string& howFar) {
    const std::string port = Port();
    form.SetFailure(port + " cancelled", port, "Cancelled " + howFar, &job);
  }
  // What the link delivered, told to the record.
  TDelivery NoteDelivered() {
    const TDelivery delivered = link.Delivered();
    if (record != nullptr) {
      record->Sent(delivered.entries, delivered.bytes);
      record->Unsent(delivered.unsent);
    }
    return delivered;
  }
};

// The link a job on `side` of `form` uses: the form's serial port, or D, opened by name.
std::unique_ptr<TLink> MakeLink(TFormState& form, TRunMode side);

// Runs `body` as a job of `side` with its own link and record: every single job, from a button
// or the command line, runs through here.
template <typename TBody>
void RunJob(TFormState& form, TRunMode side, TJob& job, TBody&& body) {
  // The name first: a record never names a port chosen after its link was made.
  TJobRecorder record(form, job, side == TRunMode::Com ? form.ComName() : form.LptName(), {});
  const std::unique_ptr<TLink> link = MakeLink(form, side);
  TJobContext context{form, side, *link, job, &record};
  body(context);
}
