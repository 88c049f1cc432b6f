#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Which status request a printer's answer byte belongs to. A DLE EOT answer carries no request
// number, so order is all there is:
// - A printer answers real-time requests in the order it reads them, each as soon as it read it.
//   An answer byte therefore belongs to the oldest request that is out (its DLE EOT n delivered,
//   see LinkPolicy.h) and not yet answered in full. A byte that comes while no request is out
//   answers none of ours (automatic status, noise, a request of another program).
// - A request is open while its asker waits, late once the asker gave up on it (Finish). A late
//   request's answer may still come: a printer that was busy answers after all, and it answers
//   in order, before the answer to any newer request.
// - A printer may also have missed a request (it was off for a moment, the line dropped the
//   bytes): that answer never comes. So while a late request is ahead of an open one that is
//   out, an answer byte cannot be placed yet and is held:
//   - once as many bytes came as the late requests and the open one lack, every request has
//     its own, in order;
//   - when the open request's asker gives up first, the late requests ahead of it are taken as
//     lost, and the open requests take the last of the held bytes (the printer is answering
//     now, the newest request last). A printer that missed one request is read right at the
//     next ask.
// - A late request is forgotten once it has its answer, or once the device time-out passed
//   (its answer is not coming).
// Not thread-safe: a link keeps it under its own lock.
class TAnswerMatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Bytes placed by one call: which request they answer and what that request now holds.
  struct TMatched {
    std::uint64_t id = 0;
    std::string asked;   // the n of each DLE EOT n of the request, "\1\2\3\4"
    std::string got;     // its answer bytes so far, in the order of `asked`
    bool whole = false;  // every one of its requests is answered
    bool late = false;   // its asker had given up on it
  };

  // A request of `answers` answer bytes, whose bytes are `request` starting at `start` in the
  // link's outgoing stream; `owner` tags it for ForgetUnsent. Each DLE EOT n in it can be
  // answered once its own n is delivered, as a paced line may not have written the rest yet;
  // where `request` holds no `answers` DLE EOTs, once the whole request is delivered.
  std::uint64_t Add(std::string_view request, std::size_t answers, std::uint64_t start,
                    std::uint64_t owner = 0);
  // Places the answer bytes in `burst` (others are skipped), `delivered` being how much of the
  // outgoing stream the printer has by now. What it placed is appended to `matched`; whether
  // any waiting request moved.
  bool Take(std::string_view burst, std::uint64_t delivered, Clock::time_point now,
            std::vector<TMatched>* matched = nullptr);
  // Whether the request is answered in full, or gone (forgotten, withdrawn).
  bool Done(std::uint64_t id) const;
  // The asker stops waiting: returns what is the request's (short of its count: no answer).
  // An unanswered request stays, late, to take its late answer.
  std::string Finish(std::uint64_t id, Clock::time_point now,
                     std::vector<TMatched>* matched = nullptr);
  // Requests of `owner` that did not go out (their first byte is past `delivered`): a withdrawn
  // request is never answered.
  void ForgetUnsent(std::uint64_t owner, std::uint64_t delivered);
  // Bytes held until their request is known (see above).
  std::size_t Held() const { return held_.size(); }
  // A new open of the link: nothing said before answers anything asked after.
  void Clear();
  // The bytes Take found answering none of our requests (automatic status, the answer to a
  // request in a job's own bytes such as GS I, noise) since the last call, the newest
  // kUnaskedKept at most.
  std::string TakeUnasked() { return std::exchange(unasked_, {}); }
  static constexpr std::size_t kUnaskedKept = 4096;

 private:
  struct TAsk {
    std::uint64_t id = 0;
    std::uint64_t owner = 0;
    std::string asked;               // n of each request
    std::vector<std::uint64_t> due;  // where each answer may come: its request delivered
    std::string got;
    bool late = false;
    Clock::time_point lateAt{};
    bool Whole() const { return got.size() >= due.size(); }
  };
  std::deque<TAsk> asks_;
  std::string held_;
  std::string unasked_;
  std::uint64_t ids_ = 0;

  void Unasked(char c);

  // Gives `c` to `ask`, noting it in `matched`.
  static void Give(TAsk& ask, char c, std::vector<TMatched>* matched);
  // The held bytes, when enough came that every request ahead has its own.
  bool Place(std::uint64_t delivered, std::vector<TMatched>* matched);
  // Forgets late requests answered or given up long ago.
  void Expire(Clock::time_point now);
};

// What a person reads of the answers placed in a burst: "status answer: paper out", "drawer
// answer: drawer open", "status answer, part"; empty when nothing was placed.
std::string AnswerWhat(const std::vector<TAnswerMatch::TMatched>& matched, std::size_t held);
