// Which request a printer's answer byte belongs to: lost, late, partial and duplicated answers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "AnswerMatch.h"
#include "LinkPolicy.h"
#include "Payloads.h"
#include "PrinterStatus.h"

namespace {

using Clock = TAnswerMatch::Clock;

// One step on a link: a request queued, the stream delivered up to a point, answer bytes
// coming back, an asker giving up, time passing.
enum class TDo { Ask, Out, Answer, Finish, Withdraw, Wait };
struct TStep {
  TDo what;
  const char* name;         // the request (Ask, Finish), or the bytes in hex (Answer)
  const char* expect = "";  // what the monitor reads (Answer), the answer got in hex (Finish)
  std::size_t count = 0;    // Out: bytes of the stream delivered, 0 for all of it
};
struct TCase {
  const char* title;
  std::vector<TStep> steps;
};

const std::string kStatus(kStatusRequest);
const std::string kDrawer(kDrawerRequest);

void Play(const TCase& c) {
  TAnswerMatch match;
  std::map<std::string, std::uint64_t> ids;
  std::uint64_t stream = 0;
  std::uint64_t delivered = 0;
  Clock::time_point now{};
  for (const TStep& s : c.steps) {
    SCOPED_TRACE(std::string(c.title) + ": " + s.name);
    switch (s.what) {
      case TDo::Ask: {
        const std::string request = std::string(s.name).starts_with("status") ? kStatus : kDrawer;
        ids[s.name] = match.Add(request, request == kStatus ? 4 : 1, stream, 7);
        stream += request.size();
        break;
      }
      case TDo::Out:
        delivered = s.count == 0 ? stream : s.count;
        break;
      case TDo::Answer: {
        std::vector<TAnswerMatch::TMatched> matched;
        match.Take(*ParseHex(s.name), delivered, now, &matched);
        EXPECT_EQ(AnswerWhat(matched, match.Held()), s.expect);
        break;
      }
      case TDo::Finish:
        EXPECT_EQ(HexBytes(match.Finish(ids.at(s.name), now)), s.expect);
        break;
      case TDo::Withdraw:
        match.ForgetUnsent(7, delivered);
        break;
      case TDo::Wait:
        now += DeviceTimeout() + std::chrono::seconds(1);
        break;
    }
  }
}

}  // namespace

TEST(AnswerMatch, EachAnswerFindsItsOwnRequest) {
  const TCase cases[] = {
      {"answered at once",
       {{TDo::Ask, "status A"},
        {TDo::Out, "all"},
        {TDo::Answer, "12 12 12 12", "status answer: ready"},
        {TDo::Finish, "status A", "12 12 12 12"}}},
      // The printer was off for a moment: the next ask reads it again, and the one after it
      // is placed at once.
      {"a request the printer missed",
       {{TDo::Ask, "drawer A"},
        {TDo::Out, "all"},
        {TDo::Finish, "drawer A", ""},
        {TDo::Ask, "drawer B"},
        {TDo::Out, "all"},
        {TDo::Answer, "16", "status answer, held for its request"},
        {TDo::Finish, "drawer B", "16"},
        {TDo::Ask, "status C"},
        {TDo::Out, "all"},
        {TDo::Answer, "12 12 12 7E", "status answer: paper out"},
        {TDo::Finish, "status C", "12 12 12 7E"}}},
      {"a late answer before the next ask",
       {{TDo::Ask, "drawer A"},
        {TDo::Out, "all"},
        {TDo::Finish, "drawer A", ""},
        {TDo::Answer, "16", "late drawer answer: drawer open"},
        {TDo::Ask, "drawer B"},
        {TDo::Out, "all"},
        {TDo::Answer, "12", "drawer answer: drawer closed"},
        {TDo::Finish, "drawer B", "12"}}},
      // A printer that read both requests late answers both, in order: the status request
      // never takes the drawer's answer for its own first byte.
      {"a late answer behind which the next one comes",
       {{TDo::Ask, "drawer A"},
        {TDo::Out, "all"},
        {TDo::Finish, "drawer A", ""},
        {TDo::Ask, "status B"},
        {TDo::Out, "all"},
        {TDo::Answer, "16", "status answer, held for its request"},
        {TDo::Answer, "12 12 12 7E", "late drawer answer: drawer open, status answer: paper out"},
        {TDo::Finish, "status B", "12 12 12 7E"}}},
      {"a partial answer completed late",
       {{TDo::Ask, "status A"},
        {TDo::Out, "all"},
        {TDo::Answer, "12 12", "status answer, part"},
        {TDo::Finish, "status A", "12 12"},
        {TDo::Answer, "12 12", "late status answer: ready"},
        {TDo::Ask, "status B"},
        {TDo::Out, "all"},
        {TDo::Answer, "12 12 12 12", "status answer: ready"},
        {TDo::Finish, "status B", "12 12 12 12"}}},
      {"a partial answer whose rest was lost",
       {{TDo::Ask, "status A"},
        {TDo::Out, "all"},
        {TDo::Answer, "12 12", "status answer, part"},
        {TDo::Finish, "status A", "12 12"},
        {TDo::Ask, "status B"},
        {TDo::Out, "all"},
        {TDo::Answer, "12 12 12 7E", "status answer, held for its request"},
        {TDo::Finish, "status B", "12 12 12 7E"}}},
      // A byte that comes while no request is out answers none: it cannot shift the answers
      // of the requests after it.
      {"a duplicated answer",
       {{TDo::Ask, "drawer A"},
        {TDo::Out, "all"},
        {TDo::Answer, "12 12", "drawer answer: drawer closed"},
        {TDo::Finish, "drawer A", "12"},
        {TDo::Ask, "drawer B"},
        {TDo::Out, "all"},
        {TDo::Answer, "16", "drawer answer: drawer open"},
        {TDo::Finish, "drawer B", "16"}}},
      {"an answer before its request is out",
       {{TDo::Ask, "status A"},
        {TDo::Answer, "12", ""},
        {TDo::Out, "the first request", "", 3},  // a paced line wrote the first request only
        {TDo::Answer, "12 12", "status answer, part"},
        {TDo::Out, "all"},
        {TDo::Answer, "12 12 12", "status answer: ready"},
        {TDo::Finish, "status A", "12 12 12 12"}}},
      {"a late request forgotten after the device time-out",
       {{TDo::Ask, "drawer A"},
        {TDo::Out, "all"},
        {TDo::Finish, "drawer A", ""},
        {TDo::Wait, "10 s"},
        {TDo::Ask, "drawer B"},
        {TDo::Out, "all"},
        {TDo::Answer, "16", "drawer answer: drawer open"},
        {TDo::Finish, "drawer B", "16"}}},
      {"a withdrawn request",
       {{TDo::Ask, "status A"},
        {TDo::Withdraw, "A"},
        {TDo::Finish, "status A", ""},
        {TDo::Ask, "drawer B"},
        {TDo::Out, "all"},
        {TDo::Answer, "16", "drawer answer: drawer open"},
        {TDo::Finish, "drawer B", "16"}}},
  };
  for (const TCase& c : cases) Play(c);
}

// What answers none of our requests is kept for whoever reads it (a plan's `expect received`,
// its `ask`): automatic status, another request's answer, bytes while nothing is asked; never
// an answer that was placed, and only the newest bytes of a printer that chatters.
TEST(AnswerMatch, KeepsWhatAnswersNoRequest) {
  TAnswerMatch match;
  const Clock::time_point now{};
  match.Take(std::string("\x12ID41", 5), 0, now);  // nothing asked: all of it is unasked
  const std::uint64_t id = match.Add(kStatus, 4, 0);
  match.Take(std::string("\x20\x12\x12\x12\x12", 5), kStatus.size(),
             now);  // GS I's answer, then ours
  EXPECT_TRUE(match.Done(id));
  EXPECT_EQ(HexBytes(match.TakeUnasked()), "12 49 44 34 31 20");
  EXPECT_EQ(match.TakeUnasked(), "");
  match.Take(std::string(TAnswerMatch::kUnaskedKept + 3, 'x') + "end", 0, now);
  const std::string kept = match.TakeUnasked();
  EXPECT_LE(kept.size(), TAnswerMatch::kUnaskedKept);
  EXPECT_TRUE(kept.ends_with("xend"));
}
