#include "FormState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// A reader like the window: told of a change, it takes the status, and looks again by itself
// while TakeStatus says so. `polls` false: a reader that is told of every change instead.
class ReaderForm : public TFormState {
 public:
  explicit ReaderForm(bool polls) : polls_(polls) {}

  // What the reader would show now; false when it has no reason to look.
  bool Look(std::string& shown) {
    if (!told_.exchange(false) && !again_) return false;
    shown = TakeStatus(polls_ ? &again_ : nullptr);
    return true;
  }

 protected:
  void StatusChanged() override { told_ = true; }

 private:
  const bool polls_;
  std::atomic<bool> told_{false};
  bool again_ = false;
};

// A batch of lines on its own thread, as the batches report them.
void Lines(TFormState& form, std::int32_t from, std::int32_t to, std::string_view middle,
           const TFormState::TText& text) {
  const TJob job;
  TFormState::TLineCache cache(form, job);
  for (std::int32_t i = from; i <= to; ++i) form.SetLineStatus(i, middle, text, {}, &cache);
}

std::string LineText(std::int32_t i, std::string_view middle, const std::string& text) {
  return "NO" + std::to_string(i) + std::string(middle) + text;
}

// Whichever way the reader learns of changes, it ends on the last line of a batch, and on a
// status set after it.
TEST(FormStateTest, ReaderEndsOnTheLastLineOfABatch) {
  for (const bool polls : {true, false}) {
    SCOPED_TRACE(polls ? "polling reader" : "reader told of every change");
    ReaderForm form(polls);
    std::string shown;
    form.SetStatus("start");
    ASSERT_TRUE(form.Look(shown));  // the first take tells the form how its reader reads
    const auto text = std::make_shared<const std::string>("abc\r\n");

    std::atomic<bool> done{false};
    std::thread batch([&] {
      Lines(form, 1, 200'000, ":SEND", text);
      done = true;
    });
    while (!done) form.Look(shown);  // the reader keeps looking while the lines come
    batch.join();
    while (form.Look(shown)) {
    }
    EXPECT_EQ(shown, LineText(200'000, ":SEND", *text));

    form.SetStatus("print over!");
    ASSERT_TRUE(form.Look(shown));
    EXPECT_EQ(shown, "print over!");
    EXPECT_FALSE(form.Look(shown));  // nothing more to look at
  }
}

// Two batches at once, each with its own parts: every status read is a whole line of one of
// them, never one's number with the other's text.
TEST(FormStateTest, TwoBatchesAtOnceNeverMixTheirParts) {
  ReaderForm form(/*polls=*/true);
  std::string shown;
  form.SetStatus("start");
  ASSERT_TRUE(form.Look(shown));
  const auto a = std::make_shared<const std::string>("aaaa");
  const auto b = std::make_shared<const std::string>("bb");
  constexpr std::int32_t kLines = 100'000;

  std::atomic<int> running{2};
  std::thread first([&] {
    Lines(form, 1, kLines, ":SEND", a);
    --running;
  });
  std::thread second([&] {
    Lines(form, kLines + 1, 2 * kLines, ":Send", b);
    --running;
  });
  std::vector<std::string> bad;
  while (running > 0) {
    const std::string now = form.Status();
    if (now == "start") continue;
    const auto number = std::stol(now.substr(2));
    const bool fromFirst = number <= kLines;
    if (now != LineText(static_cast<std::int32_t>(number), fromFirst ? ":SEND" : ":Send",
                        fromFirst ? *a : *b) &&
        bad.size() < 5)
      bad.push_back(now);
  }
  first.join();
  second.join();
  EXPECT_TRUE(bad.empty()) << bad.front();
  const std::string last = form.Status();
  EXPECT_TRUE(last == LineText(kLines, ":SEND", *a) || last == LineText(2 * kLines, ":Send", *b))
      << last;
}

// A job that ends after it was cancelled may still report, but never over a status that came
// after its cancel from anyone else.
TEST(FormStateTest, ACancelledJobNeverReplacesANewerStatus) {
  enum class TStep { Job, Window, Cancel };
  const struct {
    const char* name;
    std::vector<TStep> steps;
    std::string shown;
  } cases[] = {
      {"reports right after its cancel", {TStep::Cancel, TStep::Job}, "job 1"},
      {"goes on reporting", {TStep::Cancel, TStep::Job, TStep::Job}, "job 2"},
      {"the window spoke after the cancel", {TStep::Cancel, TStep::Window, TStep::Job}, "window"},
      {"the window spoke between",
       {TStep::Cancel, TStep::Job, TStep::Window, TStep::Job},
       "window"},
      {"not cancelled", {TStep::Window, TStep::Job}, "job 1"},
  };
  for (const auto& c : cases) {
    TFormState form;
    TJob job;
    int jobLines = 0;
    for (const TStep step : c.steps) {
      switch (step) {
        case TStep::Cancel:
          form.CancelJob(job);
          break;
        case TStep::Window:
          form.SetStatus("window");
          break;
        case TStep::Job:
          // A job writes from a thread of its own.
          std::thread([&] {
            if (++jobLines % 2 == 1) {
              form.SetStatus("job " + std::to_string(jobLines), &job);
            } else {
              form.SetFailure("job " + std::to_string(jobLines), "d", "why", &job);
            }
          }).join();
          break;
      }
    }
    EXPECT_EQ(form.Status(), c.shown) << c.name;
  }
}

}  // namespace
