/*
 * Captures every burst that crosses a link for the monitor. The constructor installs a tap that
 * sends each burst to Add. Add stamps it, labels it through TBurstReader and appends it to a
 * bounded ring under one lock, waking the view when the ring was empty. The view empties the ring
 * with TakeNew, and BurstJson or BurstText render what it took. The destructor removes the tap and
 * waits until no link still holds it, so the members outlive any Add still running.
 */
#include "LinkWatch.h"

#include <cstdio>
#include <thread>

#include "JobLog.h"
#include "JsonText.h"
#include "PrinterStatus.h"

namespace {

constexpr unsigned char kDle = 0x10, kEot = 0x04, kEsc = 0x1b;

}  // namespace

std::string TBurstReader::Describe(std::string_view portName, TBurstWay way, std::string_view bytes,
                                   std::string_view answers) {
  std::string what;
  const auto add = [&what](std::string_view part) {
    // Empty parts and a part the text already ends with are skipped, so a burst with two drawer
    // kicks says "drawer kick" once.
    if (part.empty() || what.ends_with(part)) return;
    if (!what.empty()) what += ", ";
    what += part;
  };

  if (way == TBurstWay::Received) {
    // Which request an answer belongs to is the link's to say: it alone knows what reached the
    // printer and which asker gave up.
    add(answers);
    if (const auto automatic = StatusFromAutomatic(bytes))
      add("automatic status: " + automatic->Word());
    return what;
  }

  auto found = tails_.find(portName);
  if (found == tails_.end()) found = tails_.emplace(std::string(portName), std::string()).first;
  std::string& tail = found->second;
  // A request may be cut between two bursts: its first bytes wait for the rest.
  const std::string scan = tail + std::string(bytes.substr(0, 64));
  tail.clear();
  std::string requests;
  for (std::size_t i = 0; i < scan.size(); ++i) {
    const auto b = static_cast<unsigned char>(scan[i]);
    // A request is DLE EOT n with n from 1 to 4. Its digit is appended after a space, and i skips
    // the two bytes that follow DLE.
    if (b == kDle && i + 2 < scan.size() && scan[i + 1] == kEot && scan[i + 2] >= 1 &&
        scan[i + 2] <= 4) {
      requests += ' ';
      requests += static_cast<char>('0' + scan[i + 2]);
      i += 2;
    } else if (b == kEsc && i + 1 < scan.size() && scan[i + 1] == 'p') {
      add("drawer kick");
      ++i;
    }
  }
  // Bytes are carried over only when the whole burst was scanned, because the end of a longer
  // burst is not the end of the scan. The last two bytes are kept if they are DLE EOT, otherwise
  // the last byte if it is DLE.
  if (bytes.size() <= 64) {
    if (scan.ends_with(std::string_view("\x10\x04", 2)))
      tail = scan.substr(scan.size() - 2);
    else if (!scan.empty() && static_cast<unsigned char>(scan.back()) == kDle)
      tail = scan.substr(scan.size() - 1);
  }
  // For example, requests " 1 4" become "status request 1 4".
  if (!requests.empty()) add("status request" + requests);
  return what;
}

TLinkWatch::TLinkWatch(std::size_t keep, std::size_t sentKept)
    : TLinkWatch(std::function<void()>(), keep, sentKept) {}

TLinkWatch::TLinkWatch(std::function<void()> wake, std::size_t keep, std::size_t sentKept)
    : keep_(keep), sentKept_(sentKept), wake_(std::move(wake)) {
  auto tap = std::make_shared<const TLinkTap>(
      [this](std::string_view port, TBurstWay way, std::string_view bytes, std::size_t length,
             std::string_view what) { Add(port, way, bytes, length, what); });
  tap_ = tap;
  SetLinkTap(std::move(tap));
}

TLinkWatch::~TLinkWatch() {
  SetLinkTap(nullptr);
  // A link that took the tap just before may still be in Add: this must outlive that call.
  while (!tap_.expired()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  // The last call left the lock before it let go of the tap: taking the lock once orders all
  // it did before what goes now (the use count alone orders nothing).
  std::lock_guard lock(mutex_);
}

void TLinkWatch::Add(std::string_view port, TBurstWay way, std::string_view bytes,
                     std::size_t length, std::string_view what) {
  TBurst burst;
  burst.time = std::chrono::system_clock::now();
  burst.way = way;
  burst.length = length;
  // The copy happens before the lock is taken, which keeps the locked part short. Sent bursts are
  // cut to sentKept_, while received bursts are kept whole.
  burst.bytes.assign(way == TBurstWay::Sent ? bytes.substr(0, sentKept_) : bytes);
  std::lock_guard lock(mutex_);
  // Numbers are given under the lock, so they rise in ring order.
  burst.number = ++count_;
  burst.what = reader_.Describe(port, way, bytes, what);
  burst.port.assign(port);
  // The wake fires only when the ring was empty. Three bursts that arrive before the next TakeNew
  // cause one wake.
  const bool wake = ring_.empty();
  ring_.push_back(std::move(burst));
  // When the ring is full, the oldest burst is dropped and counted in lost_.
  if (ring_.size() > keep_) {
    ring_.pop_front();
    ++lost_;
  }
  if (wake && wake_) wake_();
}

void TLinkWatch::OnFirstNew(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

std::vector<TBurst> TLinkWatch::TakeNew(std::uint64_t* lost) {
  std::vector<TBurst> taken;
  std::lock_guard lock(mutex_);
  taken.reserve(ring_.size());
  for (TBurst& b : ring_) taken.push_back(std::move(b));
  ring_.clear();
  if (lost != nullptr) *lost = lost_;
  // Lost bursts are reported once per take.
  lost_ = 0;
  return taken;
}

std::string BurstText(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // Each byte becomes exactly one character, so this column lines up byte for byte with the hex
    // column.
    text += b >= 0x20 && b < 0x7f ? c : '.';
  }
  return text;
}

std::string BurstJson(const TBurst& b) {
  std::string out = b.way == TBurstWay::Sent ? "{\"kind\":\"sent\"" : "{\"kind\":\"received\"";
  out.append(",\"time\":\"").append(WallClockText(b.time)).append("\"");
  out.append(",\"port\":");
  text::AppendJsonString(out, b.port);
  out.append(",\"length\":").append(std::to_string(b.length));
  out.append(",\"hex\":\"").append(HexBytes(b.bytes)).append("\"");
  // A sent burst cut to sentKept_ bytes is marked cut, and length still gives its full size.
  if (b.bytes.size() < b.length) out.append(",\"cut\":true");
  out.append(",\"text\":");
  text::AppendJsonString(out, BurstText(b.bytes));
  if (!b.what.empty()) {
    out.append(",\"what\":");
    text::AppendJsonString(out, b.what);
  }
  out.push_back('}');
  return out;
}
