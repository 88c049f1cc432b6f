#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Engine.h"

// One JSON object per line for every event, flushed at once. Each carries "ms", the time since
// its job started; a job's start also the wall-clock "time".
class TEventLog : public TListener {
 public:
  explicit TEventLog(std::FILE* out) : out_(out) {}
  void OnEvent(TEndpointKind from, const escpos::TEvent& event) override;
  void OnJob(TEndpointKind from, bool start) override;
  // {"kind":"state",...} with every flag and the wall clock.
  void OnState(const escpos::TPrinterState& state) override;
  // {"kind":"xoff","endpoint":"serial",...} or "xon".
  void OnFlow(bool xoff) override;

 private:
  using TClock = std::chrono::steady_clock;
  std::FILE* out_;
  std::string line_;
  std::map<TEndpointKind, TClock::time_point> starts_;
  void AppendMs(TEndpointKind from);
  void Write();
};

// Hands everything to each of several listeners in turn.
class TFanOut : public TListener {
 public:
  std::vector<TListener*> to;
  void OnEvent(TEndpointKind from, const escpos::TEvent& event) override {
    for (TListener* l : to) l->OnEvent(from, event);
  }
  void OnJob(TEndpointKind from, bool start) override {
    for (TListener* l : to) l->OnJob(from, start);
  }
  void OnBytes(TEndpointKind from, std::size_t count) override {
    for (TListener* l : to) l->OnBytes(from, count);
  }
  void OnLineSpeed(const TLineSpeed& line) override {
    for (TListener* l : to) l->OnLineSpeed(line);
  }
  void OnState(const escpos::TPrinterState& state) override {
    for (TListener* l : to) l->OnState(state);
  }
  void OnHeld(std::size_t bytes) override {
    for (TListener* l : to) l->OnHeld(bytes);
  }
  void OnFlow(bool xoff) override {
    for (TListener* l : to) l->OnFlow(xoff);
  }
};

// Counts the commands the printer's profile lacked, for --strict.
class TUnsupportedCounter : public TListener {
 public:
  void OnEvent(TEndpointKind, const escpos::TEvent& event) override {
    count += event.kind == escpos::TEventKind::Unsupported;
  }
  void OnJob(TEndpointKind, bool) override {}
  std::size_t count = 0;
};
