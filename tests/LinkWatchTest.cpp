// What the monitor makes of the bursts on a link, and how much it keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ComPort.h"
#include "FormState.h"
#include "JobRecord.h"
#include "JobSupport.h"
#include "Jobs.h"
#include "LinkWatch.h"
#include "Payloads.h"
#include "TestSupport.h"

namespace {

std::string Bytes(const char* hex) { return *ParseHex(hex); }

}  // namespace

// Each step is one burst on one port. Requests and drawer kicks are read from the bytes sent,
// also when a request came cut in two; which request an answer belongs to is the link's word,
// shown as it gave it, beside automatic status read from the bytes.
TEST(LinkWatch, TellsRequestsAnswersAndAutomaticStatusApart) {
  const struct {
    const char* port;
    TBurstWay way;
    const char* hex;
    const char* link;  // what the link made of a received burst
    const char* what;
  } steps[] = {
      {"COM1", TBurstWay::Sent, "1B 40 41 0A 10 04 01 10 04 02 10 04 03 10 04 04", "",
       "status request 1 2 3 4"},
      {"COM2", TBurstWay::Sent, "10 04 01", "", "status request 1"},
      {"COM1", TBurstWay::Received, "12 7E", "status answer: paper out",
       "status answer: paper out"},
      {"COM1", TBurstWay::Received, "14 00 0C 00", "", "automatic status: paper out"},
      {"COM1", TBurstWay::Sent, "1B 70 00 3C FF 10", "", "drawer kick"},
      {"COM1", TBurstWay::Sent, "04 01", "", "status request 1"},
      {"COM1", TBurstWay::Received, "12", "", ""},  // placed by nobody
      {"COM3", TBurstWay::Sent, "10 04 01 10", "", "status request 1"},
      {"COM3", TBurstWay::Sent, "04 02 10 04 03", "", "status request 2 3"},
      {"COM3", TBurstWay::Sent, "10 04 04", "", "status request 4"},
  };
  TBurstReader reader;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.port) + " " + s.hex);
    EXPECT_EQ(reader.Describe(s.port, s.way, Bytes(s.hex), s.link), s.what);
  }
}

// The watch keeps the bursts a view has not taken, up to its bound, and says how many it lost;
// a sent burst is kept cut, with its whole length.
TEST(LinkWatch, KeepsTheNewestBurstsAndCountsTheLost) {
  TLinkWatch watch(3, 4);
  int wakes = 0;
  watch.OnFirstNew([&] { ++wakes; });
  TapLink("COM1", TBurstWay::Sent, std::string("0123456789"));
  for (char c : std::string("abcd")) TapLink("COM1", TBurstWay::Received, std::string(1, c));
  std::uint64_t lost = 0;
  const std::vector<TBurst> bursts = watch.TakeNew(&lost);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(lost, 2u);
  ASSERT_EQ(bursts.size(), 3u);
  EXPECT_EQ(bursts[0].bytes, "b");
  EXPECT_EQ(bursts[2].number, 5u);
  EXPECT_TRUE(watch.TakeNew(&lost).empty());
  EXPECT_EQ(lost, 0u);
  TapLink("LPT1", TBurstWay::Sent, std::string("0123456789"));
  const std::vector<TBurst> cut = watch.TakeNew();
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].bytes, "0123");
  EXPECT_EQ(cut[0].length, 10u);
  EXPECT_NE(BurstJson(cut[0]).find("\"length\":10,\"hex\":\"30 31 32 33\",\"cut\":true"),
            std::string::npos)
      << BurstJson(cut[0]);
}

// Two printers at once, each job on its own thread with a form of its own, no Form1: each
// printer gets its own job and answers only its own request, each form says its job went out,
// and the watch sees both links.
TEST(LinkWatch, JobsOfTwoFormsRunSideBySideAndTheWatchSeesBoth) {
  TLockFolder locks;
  TTestPty ptys[2];
  const auto ready = [](int) -> std::optional<unsigned char> { return 0x12; };
  TAnsweringPrinter printers[2] = {{ptys[0], ready}, {ptys[1], ready}};
  TFormState forms[2];
  std::vector<std::unique_ptr<TJob>> jobs;
  TLinkWatch watch;
  for (int i = 0; i < 2; ++i) {
    forms[i].SetComName(ptys[i].Link());
    forms[i].SetPrintText("printer " + std::to_string(i) + "\r\n");
    OpenForPrinter(forms[i].Comm1, ptys[i].Link(), 115200);
    jobs.push_back(std::make_unique<TJob>());
  }
  {
    std::jthread threads[2];
    for (int i = 0; i < 2; ++i)
      threads[i] = std::jthread([&, i] { RunOn(forms[i], TRunMode::Com, *jobs[i], SendTextJob); });
  }
  const std::vector<TBurst> bursts = watch.TakeNew();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string text = "printer " + std::to_string(i) + "\r\n";
    EXPECT_EQ(forms[i].Status(), "Send ok!" + text);
    EXPECT_EQ(printers[i].Received().substr(0, text.size() + 1), text + "\n");
    EXPECT_EQ(forms[i].PrinterStatus().Word(), "ready");
    EXPECT_TRUE(std::any_of(bursts.begin(), bursts.end(), [&](const TBurst& b) {
      return b.port == ptys[i].Link() && b.what == "status answer: ready";
    }));
    forms[i].Comm1.Close();
  }
}
