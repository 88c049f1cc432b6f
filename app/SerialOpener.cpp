#include "SerialOpener.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "ComPort.h"
#include "Comm.h"
#include "ErrorText.h"

TSerialOpener::TSerialOpener(TComm& comm, std::function<void(TOutcome)> done,
                             std::function<void(const std::string&)> beforeOpen)
    : comm_(comm),
      done_(std::move(done)),
      beforeOpen_(std::move(beforeOpen)),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

TSerialOpener::~TSerialOpener() { Stop(); }

void TSerialOpener::Post(TRequest request) {
  {
    std::lock_guard lock(mutex_);
    next_ = std::move(request);
  }
  wake_.notify_one();
}

void TSerialOpener::Stop() {
  {
    std::lock_guard lock(mutex_);
    next_.reset();
  }
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void TSerialOpener::Run(const std::stop_token& stop) {
  // No lower priority here, though the look through every process's descriptors takes a while:
  // the port's own thread starts from here and would keep it, and it must not lag behind the
  // line or a cancel.
  for (;;) {
    TOutcome outcome;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [&] { return next_.has_value(); })) return;
      outcome.request = std::move(*next_);
      next_.reset();
    }
    const TRequest& request = outcome.request;
    outcome.closedPort = comm_.CommName;
    try {
      comm_.Close();
    } catch (const std::exception&) {
      // Released in any case; a failing close says nothing about the next open.
    }
    outcome.dropped = comm_.Dropped();
    if (request.baud) {
      if (beforeOpen_) beforeOpen_(request.port);
      try {
        OpenForPrinter(comm_, request.port, *request.baud, request.line ? &*request.line : nullptr);
        outcome.open = true;
      } catch (const TIoError& e) {
        outcome.reason = FailureReason(e, TPortKind::Serial);
      } catch (const std::exception&) {
        outcome.reason = FailureReason(EIO, TPortKind::Serial);
      }
      outcome.notes = comm_.OpenNotes();
    }
    done_(std::move(outcome));
  }
}
