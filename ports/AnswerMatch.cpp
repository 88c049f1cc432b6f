#include "AnswerMatch.h"

#include <algorithm>

#include "LinkPolicy.h"
#include "PrinterStatus.h"

std::uint64_t TAnswerMatch::Add(std::string_view request, std::size_t answers, std::uint64_t start,
                                std::uint64_t owner) {
  TAsk ask;
  ask.id = ++ids_;
  ask.owner = owner;
  for (std::size_t i = 0; i + 2 < request.size(); ++i) {
    if (request[i] == '\x10' && request[i + 1] == '\x04') {
      ask.asked.push_back(request[i + 2]);
      ask.due.push_back(start + i + 3);
      i += 2;
    }
  }
  if (ask.due.size() != answers) {
    // Not a plain run of DLE EOT n: answerable once it is all out.
    ask.asked.assign(answers, '\0');
    ask.due.assign(answers, start + request.size());
  }
  asks_.push_back(std::move(ask));
  return ids_;
}

void TAnswerMatch::Give(TAsk& ask, char c, std::vector<TMatched>* matched) {
  ask.got.push_back(c);
  if (matched == nullptr) return;
  if (!matched->empty() && matched->back().id == ask.id) {
    matched->back().got = ask.got;  // the same request, one more byte
  } else {
    matched->push_back({ask.id, ask.asked, ask.got, false, ask.late});
  }
  matched->back().whole = ask.Whole();
}

void TAnswerMatch::Unasked(char c) {
  // The oldest half goes when full: a printer that chatters costs no more than this.
  if (unasked_.size() >= kUnaskedKept) unasked_.erase(0, kUnaskedKept / 2);
  unasked_.push_back(c);
}

bool TAnswerMatch::Take(std::string_view burst, std::uint64_t delivered, Clock::time_point now,
                        std::vector<TMatched>* matched) {
  Expire(now);
  bool moved = false;
  for (const char c : burst) {
    if (CountAnswers(std::string_view(&c, 1)) == 0) {
      Unasked(c);  // automatic status, noise, an answer to a request that is no DLE EOT
      continue;
    }
    if (!held_.empty()) {
      held_.push_back(c);  // behind the bytes that wait for their request
      continue;
    }
    const auto first =
        std::find_if(asks_.begin(), asks_.end(), [](const TAsk& a) { return !a.Whole(); });
    if (first == asks_.end() || first->due[first->got.size()] > delivered) {
      Unasked(c);  // not ours
      continue;
    }
    if (!first->late) {
      Give(*first, c, matched);
      moved = true;
      continue;
    }
    const bool openOut = std::any_of(std::next(first), asks_.end(), [&](const TAsk& a) {
      return !a.late && !a.Whole() && a.due[a.got.size()] <= delivered;
    });
    if (openOut) {
      held_.push_back(c);
    } else {
      Give(*first, c, matched);  // the late answer to a request nobody waits for any more
    }
  }
  moved = Place(delivered, matched) || moved;
  std::erase_if(asks_, [](const TAsk& a) { return a.late && a.Whole(); });
  return moved;
}

bool TAnswerMatch::Place(std::uint64_t delivered, std::vector<TMatched>* matched) {
  if (held_.empty()) return false;
  // What the late requests ahead and the first open one that is out still lack.
  std::size_t need = 0;
  bool open = false;
  for (const TAsk& a : asks_) {
    if (a.Whole()) continue;
    need += a.due.size() - a.got.size();
    if (!a.late && a.due[a.got.size()] <= delivered) {
      open = true;
      break;
    }
  }
  if (!open || held_.size() < need) return false;
  const std::string bytes = std::move(held_);
  held_.clear();
  bool moved = false;
  std::size_t i = 0;
  for (TAsk& a : asks_) {
    while (i < need && !a.Whole()) {
      Give(a, bytes[i++], matched);
      moved = moved || !a.late;
    }
    if (i == need) break;
  }
  std::erase_if(asks_, [](const TAsk& a) { return a.late && a.Whole(); });
  // Bytes beyond them answer the requests behind, as any other byte.
  if (i < bytes.size()) {
    const std::string rest = bytes.substr(i);
    for (const char c : rest) {
      const auto first =
          std::find_if(asks_.begin(), asks_.end(), [](const TAsk& a) { return !a.Whole(); });
      if (first == asks_.end() || first->due[first->got.size()] > delivered) break;
      Give(*first, c, matched);
      moved = moved || !first->late;
    }
  }
  return moved;
}

void TAnswerMatch::Expire(Clock::time_point now) {
  const auto before = asks_.size();
  std::erase_if(asks_, [&](const TAsk& a) {
    return a.late && (a.Whole() || now - a.lateAt > DeviceTimeout());
  });
  // Bytes held for a request given up long ago: the printer never answered it, they are the
  // requests' behind it.
  if (asks_.size() != before && !held_.empty() &&
      std::none_of(asks_.begin(), asks_.end(), [](const TAsk& a) { return a.late; })) {
    const std::string bytes = std::move(held_);
    held_.clear();
    for (const char c : bytes) {
      const auto first =
          std::find_if(asks_.begin(), asks_.end(), [](const TAsk& a) { return !a.Whole(); });
      if (first == asks_.end()) break;
      Give(*first, c, nullptr);
    }
  }
}

bool TAnswerMatch::Done(std::uint64_t id) const {
  const auto it =
      std::find_if(asks_.begin(), asks_.end(), [&](const TAsk& a) { return a.id == id; });
  return it == asks_.end() || it->Whole();
}

std::string TAnswerMatch::Finish(std::uint64_t id, Clock::time_point now,
                                 std::vector<TMatched>* matched) {
  auto it = std::find_if(asks_.begin(), asks_.end(), [&](const TAsk& a) { return a.id == id; });
  if (it == asks_.end()) return {};
  if (!held_.empty() && !it->late && !it->Whole()) {
    // The printer answers now and left the late requests ahead unanswered: they were lost.
    std::erase_if(asks_, [&](const TAsk& a) { return a.late && !a.Whole() && a.id < id; });
    it = std::find_if(asks_.begin(), asks_.end(), [&](const TAsk& a) { return a.id == id; });
    std::size_t need = 0;
    for (auto a = asks_.begin(); a != std::next(it); ++a) {
      if (!a->late) need += a->due.size() - a->got.size();
    }
    std::string bytes = std::move(held_);
    held_.clear();
    if (bytes.size() > need) bytes.erase(0, bytes.size() - need);  // answers to the lost ones
    std::size_t i = 0;
    for (auto a = asks_.begin(); a != std::next(it) && i < bytes.size(); ++a) {
      while (!a->late && !a->Whole() && i < bytes.size()) Give(*a, bytes[i++], matched);
    }
  }
  std::string got = it->got;
  if (it->Whole()) {
    asks_.erase(it);
  } else {
    it->late = true;  // its answer may still come: it is this request's
    it->lateAt = now;
  }
  return got;
}

void TAnswerMatch::ForgetUnsent(std::uint64_t owner, std::uint64_t delivered) {
  for (TAsk& a : asks_) {
    if (a.owner != owner) continue;
    // Requests that did not go out get no answer; those that did may still be answered.
    const auto out = static_cast<std::size_t>(
        std::count_if(a.due.begin(), a.due.end(), [&](std::uint64_t d) { return d <= delivered; }));
    a.due.resize(out);
    a.asked.resize(out);
    a.late = true;
    a.lateAt = Clock::now();
  }
  std::erase_if(asks_, [](const TAsk& a) { return a.late && a.Whole(); });
}

void TAnswerMatch::Clear() {
  asks_.clear();
  held_.clear();
}

std::string AnswerWhat(const std::vector<TAnswerMatch::TMatched>& matched, std::size_t held) {
  std::string what;
  const auto add = [&what](const std::string& part) {
    if (part.empty() || what.ends_with(part)) return;
    if (!what.empty()) what += ", ";
    what += part;
  };
  for (const TAnswerMatch::TMatched& m : matched) {
    const std::string late = m.late ? "late " : "";
    if (m.whole && m.asked == std::string_view("\1\2\3\4", 4)) {
      add(late +
          "status answer: " + StatusFromAnswers(m.got, TPrinterStatus::TLink::Serial).Word());
    } else if (m.whole && m.asked == std::string_view("\1", 1)) {
      const auto b = static_cast<unsigned char>(m.got.back());
      std::string state = (b & 0x04) != 0 ? "drawer open" : "drawer closed";
      if ((b & 0x08) != 0) state += ", off line";
      add(late + "drawer answer: " + state);
    } else {
      add(late + "status answer, part");
    }
  }
  if (held > 0) add("status answer, held for its request");
  return what;
}
