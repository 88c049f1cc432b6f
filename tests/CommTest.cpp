#include "Comm.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Batches.h"
#include "ComPort.h"
#include "CommTermios.h"
#include "ErrorText.h"
#include "FormState.h"
#include "JobSupport.h"
#include "Jobs.h"
#include "LineSettings.h"
#include "LinkPolicy.h"
#include "Payloads.h"
#include "PortLock.h"
#include "PrintLoops.h"
#include "PrinterStatus.h"
#include "TestSupport.h"
#include "TtyKind.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

bool Send(TComm& comm, const std::string& bytes) { return comm.Write(bytes.data(), bytes.size()); }

int ErrnoOfOpen(TComm& comm, const std::string& name, std::int32_t baud) {
  try {
    OpenForPrinter(comm, name, baud);
  } catch (const TIoError& e) {
    return e.Errno();
  }
  return 0;
}

void ExpectSameSettings(const TTermios2& got, const TTermios2& want) {
  EXPECT_EQ(got.c_iflag, want.c_iflag);
  EXPECT_EQ(got.c_oflag, want.c_oflag);
  EXPECT_EQ(got.c_cflag, want.c_cflag);
  EXPECT_EQ(got.c_lflag, want.c_lflag);
  EXPECT_EQ(got.c_line, want.c_line);
  EXPECT_TRUE(std::equal(std::begin(got.c_cc), std::end(got.c_cc), std::begin(want.c_cc)));
  EXPECT_EQ(got.c_ispeed, want.c_ispeed);
  EXPECT_EQ(got.c_ospeed, want.c_ospeed);
}

TEST(ComDevicePath, MapsComNamesAndKeepsOthers) {
  const std::pair<std::string, std::string> cases[] = {
      {"COM1", "/dev/ttyS0"},       {"com2", "/dev/ttyS1"},  {"Com12", "/dev/ttyS11"},
      {"COM0", "/dev/COM0"},        {"COM", "/dev/COM"},     {"C", "/dev/C"},
      {"COM3x", "/dev/COM3x"},      {"COM03", "/dev/COM03"}, {"ttyUSB0", "/dev/ttyUSB0"},
      {"/dev/pts/3", "/dev/pts/3"}, {"./port", "./port"},    {"/dev/ttyACM0", "/dev/ttyACM0"},
  };
  for (const auto& [name, path] : cases) EXPECT_EQ(ComDevicePath(name), path) << name;
}

// Flags CommTermios must decide on whatever the port had before.
constexpr std::uint32_t kOwnedCflag =
    CBAUD | (CBAUD << 16) | CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS | CLOCAL | CREAD;
constexpr std::uint32_t kOwnedIflag = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR |
                                      IGNCR | ICRNL | IUCLC | IXON | IXANY | IXOFF | IMAXBEL;

TEST(CommTermios, MapsEverySettingOverWhatThePortHad) {
  struct TCase {
    const char* name;
    std::function<void(TComm&)> set;
    std::uint32_t cflag;  // within kOwnedCflag, CLOCAL | CREAD implied
    std::uint32_t iflag;  // within kOwnedIflag
    std::uint32_t speed;
  };
  const auto program = [](std::int32_t baud) {
    return [baud](TComm& c) {
      c.BaudRate = baud;
      c.Parity = TParity::Space;
      c.ParityCheck = true;
      c.Outx_XonXoffFlow = false;
      c.Inx_XonXoffFlow = false;
    };
  };
  const TCase cases[] = {
      {"program at 9600", program(9600), CS8 | PARENB | CMSPAR | kTermiosBother, 0, 9600},
      {"program at 300", program(300), CS8 | PARENB | CMSPAR | kTermiosBother, 0, 300},
      {"program at 115200", program(115200), CS8 | PARENB | CMSPAR | kTermiosBother, 0, 115200},
      {"program at 4000000", program(4000000), CS8 | PARENB | CMSPAR | kTermiosBother, 0, 4000000},
      {"program at 250000", program(250000), CS8 | PARENB | CMSPAR | kTermiosBother, 0, 250000},
      {"program at 9", program(9), CS8 | PARENB | CMSPAR | kTermiosBother, 0, 9},
      {"stored values", [](TComm&) {}, CS8 | kTermiosBother, IXON | IXOFF, 9600},
      {"even, checked",
       [](TComm& c) {
         c.Parity = TParity::Even;
         c.ParityCheck = true;
       },
       CS8 | PARENB | kTermiosBother, INPCK | IXON | IXOFF, 9600},
      {"odd, 7 bits, 2 stop bits",
       [](TComm& c) {
         c.Parity = TParity::Odd;
         c.ByteSize = TByteSize::_7;
         c.StopBits = TStopBits::_2;
         c.Outx_XonXoffFlow = false;
       },
       CS7 | PARENB | PARODD | CSTOPB | kTermiosBother, IXOFF, 9600},
      {"even, 6 bits",
       [](TComm& c) {
         c.Parity = TParity::Even;
         c.ByteSize = TByteSize::_6;
         c.Inx_XonXoffFlow = false;
       },
       CS6 | PARENB | kTermiosBother, IXON, 9600},
      {"mark, 5 bits, 1.5 stop bits",
       [](TComm& c) {
         c.Parity = TParity::Mark;
         c.ByteSize = TByteSize::_5;
         c.StopBits = TStopBits::_1_5;
       },
       CS5 | PARENB | PARODD | CMSPAR | CSTOPB | kTermiosBother, IXON | IXOFF, 9600},
      {"CTS flow", [](TComm& c) { c.Outx_CtsFlow = true; }, CS8 | CRTSCTS | kTermiosBother,
       IXON | IXOFF, 9600},
      {"RTS handshake", [](TComm& c) { c.RtsControl = TRtsControl::RtsHandshake; },
       CS8 | CRTSCTS | kTermiosBother, IXON | IXOFF, 9600},
  };
  TTermios2 dirty{};
  dirty.c_iflag = dirty.c_oflag = dirty.c_cflag = dirty.c_lflag = ~0u;
  for (auto& c : dirty.c_cc) c = 0x7f;
  dirty.c_ispeed = dirty.c_ospeed = 1234;
  const TTermios2 clean{};
  for (const TCase& c : cases) {
    for (const TTermios2& before : {dirty, clean}) {
      SCOPED_TRACE(std::string(c.name) + (before.c_iflag ? " over all flags" : " over none"));
      TComm comm;
      c.set(comm);
      const TTermios2 t = CommTermios(comm, before);
      EXPECT_EQ(t.c_cflag & kOwnedCflag, c.cflag | CLOCAL | CREAD);
      EXPECT_EQ(t.c_iflag & kOwnedIflag, c.iflag);
      EXPECT_EQ(t.c_ispeed, c.speed);
      EXPECT_EQ(t.c_ospeed, c.speed);
      EXPECT_EQ(t.c_oflag & OPOST, 0u);
      EXPECT_EQ(t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
      EXPECT_EQ(t.c_cc[VMIN], 1);
      EXPECT_EQ(t.c_cc[VTIME], 0);
      EXPECT_EQ(t.c_cc[VSTART], 0x11);
      EXPECT_EQ(t.c_cc[VSTOP], 0x13);
      // What the settings do not own is left as it was.
      EXPECT_EQ(t.c_cflag & HUPCL, before.c_cflag & HUPCL);
      EXPECT_EQ(t.c_iflag & IUTF8, before.c_iflag & IUTF8);
      EXPECT_EQ(t.c_cc[VINTR], before.c_cc[VINTR]);
    }
  }

  TComm chars;
  chars.XonChar = 'Q';
  chars.XoffChar = static_cast<char>(0xF3);
  const TTermios2 t = CommTermios(chars, dirty);
  EXPECT_EQ(t.c_cc[VSTART], 'Q');
  EXPECT_EQ(t.c_cc[VSTOP], 0xF3);
}

TEST(CommTermios, RefusesRatesOfZeroOrLess) {
  for (const std::int32_t baud : {0, -9600, INT_MIN}) {
    TComm comm;
    comm.BaudRate = baud;
    try {
      CommTermios(comm, TTermios2{});
      ADD_FAILURE() << baud << " was accepted";
    } catch (const TIoError& e) {
      EXPECT_EQ(e.Errno(), EINVAL) << baud;
    }
  }
}

TEST(CommTermios, ReadBackMustHoldTheFrameAndTheRateWithinTwoPercent) {
  TComm comm;
  comm.BaudRate = 9600;
  comm.Parity = TParity::Space;
  const TTermios2 asked = CommTermios(comm, TTermios2{});
  const auto held = [&](std::uint32_t clear, std::uint32_t set, std::uint32_t ospeed) {
    TTermios2 t = asked;
    t.c_cflag = (t.c_cflag & ~clear) | set;
    t.c_ospeed = ospeed;
    return t;
  };
  struct TCase {
    const char* name;
    TTermios2 held;
    int err;
  };
  const TCase cases[] = {
      {"all held", asked, 0},
      {"rate 1.9% low", held(0, 0, 9418), 0},
      {"rate 2% high", held(0, 0, 9792), 0},
      {"answered with B9600", held(CBAUD, B9600, 0), 0},
      {"answered with B38400 (a remap)", held(CBAUD, B38400, 0), ERANGE},
      {"rate 2.1% low", held(0, 0, 9398), ERANGE},
      {"rate 5% high", held(0, 0, 10080), ERANGE},
      {"B0", held(CBAUD, B0, 0), ERANGE},
      {"space parity dropped to even", held(CMSPAR, 0, 9600), EOPNOTSUPP},
      {"parity dropped", held(CMSPAR | PARENB, 0, 9600), EOPNOTSUPP},
      {"mark for space", held(0, PARODD, 9600), EOPNOTSUPP},
      {"7 data bits", held(CSIZE, CS7, 9600), EOPNOTSUPP},
      {"2 stop bits", held(0, CSTOPB, 9600), EOPNOTSUPP},
      {"frame and rate wrong", held(CMSPAR, 0, 4800), EOPNOTSUPP},
  };
  for (const TCase& c : cases) EXPECT_EQ(CheckHeld(asked, c.held), c.err) << c.name;
}

TEST(CommQueue, HoldsAboutThreeSecondsOfTheLine) {
  const std::pair<std::int32_t, std::size_t> cases[] = {
      {300, 90},          {9600, 2880},           {115200, 34560}, {230400, 69120},
      {4000000, 1200000}, {INT32_MAX, 644245094}, {0, 1},          {-9600, 1},
  };
  for (const auto& [baud, limit] : cases) EXPECT_EQ(TComm::QueueLimit(baud), limit) << baud;
}

TEST(TerminalInUse, RefusesConsolesAndTheTerminalOfTheCaller) {
  EXPECT_NE(TerminalInUse(makedev(5, 0)), nullptr) << "/dev/tty";
  EXPECT_NE(TerminalInUse(makedev(5, 1)), nullptr) << "/dev/console";
  for (const unsigned int vc : {0u, 1u, 7u, 63u}) {
    EXPECT_NE(TerminalInUse(makedev(4, vc)), nullptr) << "/dev/tty" << vc;
  }
  // Every device the kernel console is on, whatever this machine's are.
  std::ifstream active("/sys/class/tty/console/active");
  std::string name;
  while (active >> name) {
    std::ifstream dev("/sys/class/tty/" + name + "/dev");
    unsigned int maj = 0;
    unsigned int min = 0;
    char colon = 0;
    if (dev >> maj >> colon >> min) {
      EXPECT_NE(TerminalInUse(makedev(maj, min)), nullptr) << name;
    }
  }
  TTestPty free;
  struct stat st {};
  ASSERT_EQ(::fstat(free.Slave(), &st), 0);
  EXPECT_EQ(TerminalInUse(st.st_rdev), nullptr) << "a pty no session owns";
}

// What the kernel's own devices are: a pty's two ends, /dev/ptmx, a terminal sysfs lists and a
// device that is no terminal.
TEST(TtyKind, TellsTheDevicesOfThisSystem) {
  TTestPty pty;
  const auto rdevOf = [](int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st.st_rdev;
  };
  const auto rdevAt = [](const char* path) {
    struct stat st {};
    EXPECT_EQ(::stat(path, &st), 0) << path;
    return st.st_rdev;
  };
  const struct {
    const char* what;
    dev_t rdev;
    TPtyEnd end;
    bool terminal;
  } cases[] = {
      {"a pty slave", rdevOf(pty.Slave()), TPtyEnd::Unix98Slave, true},
      {"a pty master, which shows the number of /dev/ptmx", rdevOf(pty.Master()),
       TPtyEnd::Multiplexer, true},
      {"/dev/ptmx", rdevAt("/dev/ptmx"), TPtyEnd::Multiplexer, true},
      {"/dev/tty", rdevAt("/dev/tty"), TPtyEnd::None, true},
      {"/dev/null", rdevAt("/dev/null"), TPtyEnd::None, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PtyEndOf(c.rdev), c.end);
    EXPECT_EQ(IsTerminalDevice(c.rdev), c.terminal);
  }
}

class CommPty : public testing::Test {
 protected:
  TTestPty pty;
  TComm comm;
};

TEST_F(CommPty, OpenClearsWhatAPreviousUserLeftAndSetsTheRate) {
  struct TCase {
    std::int32_t baud;
    tcflag_t leftParity;
  };
  const TCase cases[] = {
      {9600, PARENB | PARODD},   {19200, PARENB | PARODD | CMSPAR},  {38400, PARENB | PARODD},
      {115200, PARENB | PARODD}, {250000, PARENB | PARODD | CMSPAR}, {12345, PARENB | PARODD},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.baud);
    // An earlier user left odd or mark parity, software and hardware flow control on.
    // TCSETS2: glibc's tcsetattr reports the PARENB a pty drops as EINVAL.
    TTermios2 left = GetTermios2(pty.Slave());
    left.c_cflag = (left.c_cflag & ~(CBAUD | (CBAUD << 16))) | c.leftParity | CRTSCTS | B1200;
    left.c_iflag |= IXON | IXOFF | IXANY;
    left.c_lflag |= ICANON | ECHO;
    left.c_ispeed = left.c_ospeed = 1200;
    SetTermios2(pty.Slave(), left);
    ASSERT_NE(GetTermios2(pty.Master()).c_cflag & PARODD, 0u);  // the pty kept it

    OpenForPrinter(comm, pty.Link(), c.baud);
    // Terminal requests on the master act on the slave. A pty forces 8 bits and drops PARENB.
    const TTermios2 t = GetTermios2(pty.Master());
    EXPECT_NE(t.c_cflag & CMSPAR, 0u);
    EXPECT_EQ(t.c_cflag & PARODD, 0u);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    // Space parity goes out, but answers are not checked against it (an 8N1 printer's stop
    // bit lands in the parity slot): they arrive with all 8 bits.
    EXPECT_EQ(t.c_iflag & (INPCK | ISTRIP | PARMRK | IGNPAR), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cflag & CBAUD, kTermiosBother);
    EXPECT_EQ(OutputRate(t), static_cast<std::uint32_t>(c.baud));
    comm.Close();
  }
}

TEST_F(CommPty, BlocksFromTwoThreadsArriveWholeInOrderWithEveryByteValue) {
  // A block: thread tag, sequence number, payload length, then a payload that runs through
  // every byte value (0x00, XON, XOFF, CR, LF included) from a shifting start.
  const auto block = [](char tag, std::uint16_t seq) {
    const std::size_t length = 256 + seq * 37 % 700;
    std::string b{tag, static_cast<char>(seq & 0xff), static_cast<char>(seq >> 8),
                  static_cast<char>(length & 0xff), static_cast<char>(length >> 8)};
    for (std::size_t i = 0; i < length; ++i) b += static_cast<char>((seq * 7 + i) & 0xff);
    return b;
  };
  constexpr std::uint16_t kBlocks = 400;
  std::size_t total = 0;
  for (std::uint16_t seq = 0; seq < kBlocks; ++seq) total += 2 * block('A', seq).size();

  OpenForPrinter(comm, pty.Link(), 115200);
  std::atomic<int> refused{0};
  std::vector<std::jthread> senders;
  for (const char tag : {'A', 'B'}) {
    senders.emplace_back([&, tag] {
      const TCancel wait;  // for room: the two senders outrun the line
      for (std::uint16_t seq = 0; seq < kBlocks; ++seq) {
        const std::string b = block(tag, seq);
        if (!comm.Write(b.data(), b.size(), &wait)) ++refused;
      }
    });
  }
  const std::string got = pty.Read(total);
  senders.clear();
  EXPECT_EQ(refused, 0);
  ASSERT_EQ(got.size(), total);

  std::map<char, std::uint16_t> next{{'A', 0}, {'B', 0}};
  std::size_t pos = 0;
  while (pos < got.size()) {
    const char tag = got[pos];
    ASSERT_TRUE(next.count(tag)) << "no block starts at " << pos;
    const std::string expected = block(tag, next[tag]);
    ASSERT_EQ(got.substr(pos, expected.size()), expected)
        << "block " << next[tag] << " of " << tag << " at " << pos;
    pos += expected.size();
    ++next[tag];
  }
  EXPECT_EQ(next['A'], kBlocks);
  EXPECT_EQ(next['B'], kBlocks);
  EXPECT_TRUE(comm.IsOpen());
}

TEST_F(CommPty, BlocksBeyondTheQueueWaitForRoomAndArriveWholeInOrder) {
  // Numbered lines and one block three times the queue, with a printer that takes nothing for a
  // while and then reads on; fast enough a line that the pty is not held to its pace.
  OpenForPrinter(comm, pty.Link(), 4'000'000);
  const std::size_t limit = TComm::QueueLimit(4'000'000);
  std::vector<std::string> blocks;
  for (int i = 0; i < 8000; ++i) {
    blocks.push_back("line " + std::to_string(i) + " of a batch longer than the queue\r\n");
    if (i == 4000) {
      std::string big(3 * limit, '\0');
      for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<char>(k * 31 % 251);
      blocks.push_back(std::move(big));
    }
  }
  std::string expected;
  for (const auto& b : blocks) expected += b;

  std::atomic<int> refused{0};
  std::atomic<bool> done{false};
  std::jthread writer([&] {
    const TCancel wait;
    for (const auto& b : blocks) {
      if (!comm.Write(b.data(), b.size(), &wait)) ++refused;
    }
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done);  // far more than the queue and the pty's buffer hold

  EXPECT_TRUE(pty.Read(expected.size()) == expected);
  writer.join();
  EXPECT_EQ(refused, 0);
}

TEST_F(CommPty, WithoutAWaitAFullQueueRefusesAndAnEmptyOneTakesAnyBlock) {
  // Nobody reads: quarters of the queue go in until it and the pty's buffer are full.
  OpenForPrinter(comm, pty.Link(), 4'000'000);
  const std::size_t quarter = TComm::QueueLimit(4'000'000) / 4;
  std::string expected;
  for (char fill = 'a'; fill <= 'z'; ++fill) {
    const std::string block(quarter, fill);
    if (!Send(comm, block)) break;
    expected += block;
  }
  ASSERT_GE(expected.size(), 4 * quarter);
  ASSERT_LT(expected.size(), 26 * quarter) << "the queue never filled";
  EXPECT_TRUE(comm.IsOpen());

  // Once the printer takes the bytes, the queued blocks arrive whole and the queue has room.
  EXPECT_TRUE(pty.Read(expected.size()) == expected);
  // Larger than the bound, into the queue once it is empty (the port's thread may not have
  // counted the last bytes out yet when the reader has them).
  std::string big(5 * quarter, '!');
  const TCancel wait;
  EXPECT_TRUE(comm.Write(big.data(), big.size(), &wait));
  EXPECT_TRUE(pty.Read(big.size()) == big);
}

TEST_F(CommPty, AWaitForRoomEndsAtOnceWhenCancelledOrWhenThePortCloses) {
  OpenForPrinter(comm, pty.Link(), 9600);
  const std::string block(16 * 1024, 'w');
  while (Send(comm, block)) {
  }  // nobody reads: the queue is full now
  for (const bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "close" : "cancel");
    TCancel cancel;
    std::atomic<int> result{-1};
    std::jthread writer([&] { result = comm.Write(block.data(), block.size(), &cancel) ? 1 : 0; });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(result, -1) << "the writer did not wait";
    byClose ? comm.Close() : cancel.Cancel();
    const auto end = TClock::now() + 10s;
    while (result == -1 && TClock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(result, 0);
  }
  EXPECT_FALSE(comm.IsOpen());
}

TEST_F(CommPty, OpenFailsForNonTerminalsMissingPathsAndBadRates) {
  const std::string file = pty.Dir() / "file";
  std::ofstream(file) << "not a terminal";
  const std::string fifo = pty.Dir() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct TCase {
    std::string name;
    std::int32_t baud;
    int err;
  };
  const TCase cases[] = {
      {"/dev/null", 9600, ENOTTY},
      {file, 9600, ENOTTY},
      {fifo, 9600, ENOTTY},
      {pty.Dir() / "missing", 9600, ENOENT},
      {"no-such-device", 9600, ENOENT},
      {pty.Dir().Path().string(), 9600, EISDIR},
      {pty.Link(), 0, EINVAL},
      {pty.Link(), -9600, EINVAL},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name + " at " + std::to_string(c.baud));
    EXPECT_EQ(ErrnoOfOpen(comm, c.name, c.baud), c.err);
    EXPECT_FALSE(comm.IsOpen());
    EXPECT_FALSE(Send(comm, "x"));
  }
  // Nothing of the failed opens holds the port.
  OpenForPrinter(comm, pty.Link(), 9600);
  EXPECT_TRUE(Send(comm, "ok"));
  EXPECT_EQ(pty.Read(2), "ok");
}

TEST_F(CommPty, NeverTakesOverItsOwnControllingTerminalUnderAnyName) {
  // A child whose controlling terminal is the pty: "/dev/tty" (on the way to "ttyUSB0") and the
  // pty's own name must fail to open as busy and leave that terminal's settings alone.
  const TTermios2 before = GetTermios2(pty.Slave());
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls and the link itself here; the exit code tells the outcome.
    if (::setsid() < 0) ::_exit(10);
    const int tty = ::open(pty.Device().c_str(), O_RDWR);  // becomes the controlling terminal
    if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(11);
    int code = 0;
    for (const char* name : {"tty", pty.Link().c_str()}) {
      ++code;
      TComm link;
      link.CommName = name;
      try {
        link.Open();
        ::_exit(20 + code);
      } catch (const TIoError& e) {
        if (e.Errno() != EBUSY) ::_exit(30 + code);
      }
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ExpectSameSettings(GetTermios2(pty.Slave()), before);
}

// A process that made a pty its controlling terminal, as a shell does, for as long as it lives.
class TSessionOnPty {
 public:
  explicit TSessionOnPty(const std::string& device) {
    int ready[2];
    int hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) throw std::exception();
    TUniqueFd readyIn(ready[0]), readyOut(ready[1]), holdIn(hold[0]);
    hold_ = TUniqueFd(hold[1]);
    pid_ = ::fork();
    if (pid_ < 0) throw std::exception();
    if (pid_ == 0) {
      hold_.Reset();
      if (::setsid() < 0) ::_exit(10);
      const int tty = ::open(device.c_str(), O_RDWR);
      if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(11);
      char c = 1;
      if (::write(readyOut.Get(), &c, 1) != 1) ::_exit(12);
      while (::read(holdIn.Get(), &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);  // the parent closed its end
    }
    readyOut.Reset();
    char c = 0;
    ready_ = ::read(readyIn.Get(), &c, 1) == 1;
  }
  ~TSessionOnPty() { End(); }
  TSessionOnPty(const TSessionOnPty&) = delete;
  TSessionOnPty& operator=(const TSessionOnPty&) = delete;

  bool Ready() const { return ready_; }
  void End() {
    if (pid_ <= 0) return;
    hold_.Reset();
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  TUniqueFd hold_;
};

TEST_F(CommPty, RefusesAPtyThatIsAnotherSessionsTerminalAndTakesItOnceFree) {
  const TTermios2 before = GetTermios2(pty.Slave());
  TSessionOnPty session(pty.Device());
  ASSERT_TRUE(session.Ready());
  for (const std::string& name : {pty.Link(), pty.Device()}) {
    EXPECT_EQ(ErrnoOfOpen(comm, name, 9600), EBUSY) << name;
    EXPECT_FALSE(comm.IsOpen());
  }
  ExpectSameSettings(GetTermios2(pty.Slave()), before);

  session.End();  // the session is gone; the pty is nobody's terminal now
  ASSERT_EQ(ErrnoOfOpen(comm, pty.Link(), 9600), 0);
  EXPECT_TRUE(Send(comm, "free"));
  EXPECT_EQ(pty.Read(4), "free");
}

// Another program, `sleep` or a copy of it at `program`, that holds `device` open (as its
// standard input) while it lives.
class TOtherHolder {
 public:
  explicit TOtherHolder(const std::string& device, std::string program = "sleep")
      : name_(program.substr(program.rfind('/') + 1)) {
    char minute[] = "60";
    char* argv[] = {program.data(), minute, nullptr};
    pid_ = ::fork();
    if (pid_ < 0) throw std::exception();
    if (pid_ == 0) {
      const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY);
      if (fd < 0 || ::dup2(fd, 0) < 0) ::_exit(10);
      ::execvp(argv[0], argv);
      ::_exit(11);
    }
    // Its kernel name is the program's, cut to 15 characters, once it runs it.
    for (const auto end = TClock::now() + 30s; TClock::now() < end;
         std::this_thread::sleep_for(5ms)) {
      std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
      std::string name;
      if (comm >> name && name == name_.substr(0, 15)) {
        ready_ = true;
        break;
      }
    }
  }
  ~TOtherHolder() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  TOtherHolder(const TOtherHolder&) = delete;
  TOtherHolder& operator=(const TOtherHolder&) = delete;

  pid_t Pid() const { return pid_; }
  bool Ready() const { return ready_; }
  std::string Named() const { return name_ + " (PID " + std::to_string(pid_) + ")"; }

 private:
  std::string name_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The failure reason of opening `name`, empty when it opens.
std::string ReasonOfOpen(TComm& comm, const std::string& name) {
  try {
    OpenForPrinter(comm, name, 9600);
  } catch (const TIoError& e) {
    return FailureReason(e, TPortKind::Serial);
  }
  return {};
}

// The holder is named by its whole program name, not the kernel's 15 characters of it.
TEST_F(CommPty, NamesTheHolderByItsWholeProgramName) {
  TTempDir dir;
  const std::string program = dir / "vantrel-print-demo-holder";
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  TOtherHolder holder(pty.Device(), program);
  ASSERT_TRUE(holder.Ready());
  EXPECT_EQ(ReasonOfOpen(comm, pty.Link()), "Busy: vantrel-print-demo-holder (PID " +
                                                std::to_string(holder.Pid()) +
                                                ") has the port open");
}

TEST_F(CommPty, RefusesADeviceAnotherProcessHasOpenNamingIt) {
  const TTermios2 before = GetTermios2(pty.Slave());
  {
    TOtherHolder holder(pty.Device());
    ASSERT_TRUE(holder.Ready());
    for (const std::string& name : {pty.Link(), pty.Device()}) {
      EXPECT_EQ(ReasonOfOpen(comm, name), "Busy: " + holder.Named() + " has the port open");
      EXPECT_EQ(ErrnoOfOpen(comm, name, 9600), EBUSY);
      EXPECT_FALSE(comm.IsOpen());
    }
    ExpectSameSettings(GetTermios2(pty.Slave()), before);
  }
  // Our own process holding it (the test's slave descriptor) does not count.
  EXPECT_EQ(ReasonOfOpen(comm, pty.Link()), "");
  EXPECT_TRUE(Send(comm, "mine"));
  EXPECT_EQ(pty.Read(4), "mine");
}

TEST_F(CommPty, HonoursUucpLockFilesAndHoldsItsOwnWhileOpen) {
  TTempDir locks;
  const std::vector<std::string> systemFolders = TUucpLock::Folders();
  TUucpLock::SetFolders({locks.Path().string()});
  struct TRestore {
    std::vector<std::string> folders;
    ~TRestore() { TUucpLock::SetFolders(folders); }
  } restore{systemFolders};
  std::string device = pty.Device().substr(5);  // pts/N below /dev
  std::replace(device.begin(), device.end(), '/', '_');
  const std::string own = locks / ("LCK.." + device);
  const auto writeLock = [](const std::string& file, pid_t pid) {
    std::ofstream(file) << std::string(10 - std::to_string(pid).size(), ' ') << pid << '\n';
  };

  // A live program's lock, under the device's name or under the name as typed (the link).
  TOtherHolder other("/dev/null");
  ASSERT_TRUE(other.Ready());
  for (const std::string& file : {own, locks / "LCK..port"}) {
    SCOPED_TRACE(file);
    writeLock(file, other.Pid());
    EXPECT_EQ(ReasonOfOpen(comm, pty.Link()), "Busy: " + other.Named() + " has locked the port");
    EXPECT_FALSE(comm.IsOpen());
    EXPECT_TRUE(fs::exists(file));
    fs::remove(file);
  }

  // A lock left by a program that is gone is removed; ours holds our PID while the port is open.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  writeLock(own, gone);
  ASSERT_EQ(ReasonOfOpen(comm, pty.Link()), "");
  EXPECT_EQ(ReadFile(own), std::string(10 - std::to_string(::getpid()).size(), ' ') +
                               std::to_string(::getpid()) + "\n");
  comm.Close();
  EXPECT_FALSE(fs::exists(own));
}

// Our own ports opening at once each write their lock under a name of their own: every one
// holds its lock file while open, and nothing else is left in the folder.
TEST(CommLocks, EightPortsOpenedAtOnceAllHoldTheirLockFiles) {
  constexpr int kPorts = 8;
  TLockFolder locks;
  std::vector<TTestPty> ptys(kPorts);
  std::vector<TComm> comms(kPorts);
  std::vector<std::string> files;
  for (const TTestPty& pty : ptys) {
    std::string device = pty.Device().substr(5);
    std::replace(device.begin(), device.end(), '/', '_');
    files.push_back(locks / ("LCK.." + device));
  }
  const std::string ours =
      std::string(10 - std::to_string(::getpid()).size(), ' ') + std::to_string(::getpid()) + "\n";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> reasons(kPorts);
    {
      std::latch start(kPorts);
      std::vector<std::jthread> threads;
      for (int i = 0; i < kPorts; ++i) {
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          reasons[i] = ReasonOfOpen(comms[i], ptys[i].Link());
        });
      }
    }
    for (int i = 0; i < kPorts; ++i) {
      EXPECT_EQ(reasons[i], "") << ptys[i].Device();
      EXPECT_EQ(ReadFile(files[i]), ours) << files[i];
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(locks / ""), fs::directory_iterator()), kPorts);
    for (TComm& comm : comms) comm.Close();
    EXPECT_EQ(std::distance(fs::directory_iterator(locks / ""), fs::directory_iterator()), 0);
    if (HasFailure()) break;
  }
}

std::string BinaryPid(std::int32_t pid) {
  return std::string(reinterpret_cast<const char*>(&pid), sizeof pid);
}

// A PID that no process has any more.
pid_t DeadPid() {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  int status = 0;
  ::waitpid(gone, &status, 0);
  return gone;
}

TEST(LockFile, ReadsBothFormsAndCallsAnythingElseUnknown) {
  TTempDir dir;
  const std::string file = dir / "LCK..x";
  struct TCase {
    std::string bytes;
    pid_t pid;  // 0: unknown owner
  } cases[] = {
      {"      4242\n", 4242},                 // lockdev, picocom
      {"      4242 minicom root\n", 4242},    // minicom adds its name and the user's
      {"4242\n", 4242},                       // no padding
      {"301\n", 301},                         // four bytes, yet text: not a binary PID
      {"1865", 1865},                         // the same without a newline
      {"   77   \n", 77},                     // trailing spaces
      {BinaryPid(4242), 4242},                // the old binary form
      {BinaryPid(4 * 1024 * 1024), 4194304},  // the largest PID Linux makes
      {"", 0},
      {"\n", 0},
      {"    \n", 0},
      {"hello\n", 0},
      {"42x\n", 0},
      {"-5\n", 0},
      {"0\n", 0},
      {"4242\n4243\n", 0},
      {"4242\tminicom\n", 0},
      {"99999999999\n", 0},
      {BinaryPid(0), 0},
      {BinaryPid(-7), 0},
      {std::string(10, ' ') + "4242\n" + std::string(200, ' '), 0},  // too large
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    const TLockFile lock = ReadLockFile(file);
    if (c.pid != 0) {
      EXPECT_EQ(lock.kind, TLockFile::TKind::Owner);
      EXPECT_EQ(lock.pid, c.pid);
    } else {
      EXPECT_EQ(lock.kind, TLockFile::TKind::Unknown);
    }
  }
  fs::remove(file);
  EXPECT_EQ(ReadLockFile(file).kind, TLockFile::TKind::None);
}

// Whatever stands as the lock file: only a live owner's blocks the port, named; one whose owner
// cannot be read blocks it, naming the file; only a dead owner's is removed. No case waits.
TEST_F(CommPty, LockFilesOfEveryKindBlockOrGoAsTheirOwnerSays) {
  TLockFolder locks;
  std::string device = pty.Device().substr(5);
  std::replace(device.begin(), device.end(), '/', '_');
  const std::string file = locks / ("LCK.." + device);
  TOtherHolder other("/dev/null");
  ASSERT_TRUE(other.Ready());
  const pid_t live = other.Pid();
  const pid_t dead = DeadPid();
  const auto text = [](pid_t pid) {
    return std::string(10 - std::to_string(pid).size(), ' ') + std::to_string(pid) + "\n";
  };
  const auto write = [&](const std::string& bytes) {
    return [&, bytes] { std::ofstream(file, std::ios::binary) << bytes; };
  };
  const std::string lockedByOther = "Busy: " + other.Named() + " has locked the port";
  const std::string unknown = "Busy: the lock file " + file +
                              " names no owner this program can read; remove it if no program "
                              "uses the port";
  enum class TOutcome { Locked, Unknown, Removed };
  struct TCase {
    const char* name;
    std::function<void()> make;
    TOutcome outcome;
  } cases[] = {
      {"binary, live", write(BinaryPid(live)), TOutcome::Locked},
      {"ASCII with spaces, live", write(text(live)), TOutcome::Locked},
      {"ASCII short, live", write(std::to_string(live) + "\n"), TOutcome::Locked},
      {"minicom's, live", write(text(live).substr(0, 10) + " minicom root\n"), TOutcome::Locked},
      {"ASCII, dead", write(text(dead)), TOutcome::Removed},
      {"binary, dead", write(BinaryPid(dead)), TOutcome::Removed},
      {"ASCII short, dead", write(std::to_string(dead) + "\n"), TOutcome::Removed},
      {"empty", write(""), TOutcome::Unknown},
      {"garbage", write("not a pid\n"), TOutcome::Unknown},
      {"oversized", write(text(dead) + std::string(4096, '\n')), TOutcome::Unknown},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0); }, TOutcome::Unknown},
      {"a symlink to a dead owner's lock",
       [&] {
         std::ofstream(locks / "elsewhere") << text(dead);
         fs::create_symlink(locks / "elsewhere", file);
       },
       TOutcome::Unknown},
      {"a directory", [&] { fs::create_directory(file); }, TOutcome::Unknown},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::string reason = ReasonOfOpen(comm, pty.Link());
    switch (c.outcome) {
      case TOutcome::Locked:
        EXPECT_EQ(reason, lockedByOther);
        break;
      case TOutcome::Unknown:
        EXPECT_EQ(reason, unknown);
        break;
      case TOutcome::Removed:
        EXPECT_EQ(reason, "");
        ASSERT_EQ(comm.OpenNotes().size(), 1u);
        EXPECT_EQ(comm.OpenNotes()[0], "Removed " + file + ", left by PID " + std::to_string(dead) +
                                           ", which has ended");
        // Ours now, in the ten-character form other serial programs read.
        EXPECT_EQ(ReadFile(file), text(::getpid()));
        comm.Close();
        break;
    }
    EXPECT_FALSE(comm.IsOpen());
    // Only a dead owner's goes; ours goes at the close.
    EXPECT_EQ(fs::exists(fs::symlink_status(file)), c.outcome != TOutcome::Removed);
    fs::remove_all(file);
  }
  // No temp file of ours is left behind.
  fs::remove(locks / "elsewhere");
  EXPECT_EQ(std::distance(fs::directory_iterator(locks / ""), fs::directory_iterator()), 0);
}

// A process that made a pseudo-terminal pair and keeps both ends open, as
// `socat pty,raw,echo=0 pty,raw,echo=0` does; the slave is reached through `Link()`.
class TPairMaker {
 public:
  TPairMaker() {
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::exception();
    char name[256];
    if (::ttyname_r(slave, name, sizeof name) != 0) throw std::exception();
    device_ = name;
    fs::create_symlink(device_, link_);
    pid_ = ::fork();
    if (pid_ == 0) {
      char sleep[] = "sleep";
      char minute[] = "60";
      char* argv[] = {sleep, minute, nullptr};
      ::execvp(sleep, argv);  // both ends stay open in it
      ::_exit(11);
    }
    ::close(master);
    ::close(slave);
    for (const auto end = TClock::now() + 30s; TClock::now() < end;
         std::this_thread::sleep_for(5ms)) {
      std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
      std::string command;
      if (comm >> command && command == "sleep") break;
    }
  }
  ~TPairMaker() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  TPairMaker(const TPairMaker&) = delete;
  TPairMaker& operator=(const TPairMaker&) = delete;

  const std::string& Device() const { return device_; }
  const std::string& Link() const { return link_; }

 private:
  TTempDir dir_;
  std::string device_;
  std::string link_ = dir_ / "pair";
  pid_t pid_ = -1;
};

TEST(CommPair, AVirtualPairOpensAndASecondProgramOnItsSlaveIsRefused) {
  TLockFolder locks;
  TPairMaker pair;
  TComm comm;
  EXPECT_EQ(ReasonOfOpen(comm, pair.Link()), "");
  EXPECT_TRUE(comm.IsOpen());
  EXPECT_TRUE(Send(comm, "to the pair"));
  comm.Close();

  TOtherHolder user(pair.Device());
  ASSERT_TRUE(user.Ready());
  EXPECT_EQ(ReasonOfOpen(comm, pair.Link()), "Busy: " + user.Named() + " has the port open");
  EXPECT_FALSE(comm.IsOpen());
}

// A program that set exclusive mode on `device` and was killed before it closed it: the pty
// keeps the mode while its master is open.
void LeaveExclusive(const std::string& device) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0 || ::ioctl(fd, TIOCEXCL) != 0) ::_exit(1);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
}

// The reason the open of `name` fails with, as a user without root's rights (which pass
// through exclusive mode) sees it: in a child that gives up root.
std::string ReasonOfOpenWithoutRoot(const std::string& name, const std::string& device) {
  if (::geteuid() != 0) {
    TComm comm;
    return ReasonOfOpen(comm, name);
  }
  ::chmod(device.c_str(), 0666);
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    TUucpLock::SetFolders({});  // the test's folder is root's alone
    std::string reason = "could not give up root";
    if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
      TComm comm;
      reason = ReasonOfOpen(comm, name);
    }
    [[maybe_unused]] const ssize_t n = ::write(out[1], reason.data(), reason.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string reason;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    reason.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return reason;
}

TEST_F(CommPty, AnExclusiveModeLeftByAProgramThatEndedIsSaidPlainlyAndClearedWhereAllowed) {
  TLockFolder locks;
  pty.CloseSlave();  // only the master stays, as with a virtual printer
  LeaveExclusive(pty.Device());
  // The link's folder is root's alone: a user without root reaches the slave by its name.
  EXPECT_EQ(ReasonOfOpenWithoutRoot(pty.Device(), pty.Device()),
            "The port is in exclusive mode, but no program has it open; it was left by a program "
            "that ended without closing it");
  if (::geteuid() != 0) GTEST_SKIP() << "only root may clear it";
  EXPECT_EQ(ReasonOfOpen(comm, pty.Link()), "");
  EXPECT_THAT(comm.OpenNotes(), testing::ElementsAre(testing::HasSubstr("exclusive mode")));
  EXPECT_TRUE(Send(comm, "taken"));
  EXPECT_EQ(pty.Read(5), "taken");
  comm.Close();
  TUniqueFd again(::open(pty.Device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  int exclusive = -1;
  ASSERT_EQ(::ioctl(again.Get(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
}

TEST_F(CommPty, NeverClearsAnExclusiveModeItDidNotSet) {
  const auto exclusive = [&] {
    int on = -1;
    EXPECT_EQ(::ioctl(pty.Slave(), TIOCGEXCL, &on), 0);
    return on;
  };
  // Root passes TIOCEXCL: the mode itself says someone holds the port.
  ASSERT_EQ(::ioctl(pty.Slave(), TIOCEXCL), 0);
  EXPECT_EQ(ErrnoOfOpen(comm, pty.Link(), 9600), EBUSY);
  EXPECT_EQ(exclusive(), 1);
  ASSERT_EQ(::ioctl(pty.Slave(), TIOCNXCL), 0);

  OpenForPrinter(comm, pty.Link(), 9600);
  EXPECT_EQ(exclusive(), 1);
  comm.Close();
  EXPECT_EQ(exclusive(), 0);  // ours, given back
}

TEST(CommPtmx, IsRefusedBeforeAnyOpen) {
  TComm comm;
  EXPECT_EQ(ReasonOfOpen(comm, "/dev/ptmx"),
            "Not a port: /dev/ptmx makes a new pseudo-terminal at every open");
  EXPECT_FALSE(comm.IsOpen());
}

TEST_F(CommPty, ClosingPutsBackTheSettingsThePortHad) {
  // openpty leaves a cooked terminal: canonical, echo, output processing, 38400 baud.
  const TTermios2 before = GetTermios2(pty.Slave());
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  ASSERT_NE(before.c_oflag & OPOST, 0u);
  for (const std::int32_t baud : {9600, 250000}) {
    OpenForPrinter(comm, pty.Link(), baud);
    ASSERT_EQ(GetTermios2(pty.Slave()).c_lflag & ICANON, 0u);
    ASSERT_TRUE(Send(comm, "x"));
    ASSERT_EQ(pty.Read(1), "x");
    comm.Close();
    ExpectSameSettings(GetTermios2(pty.Slave()), before);
  }
}

// Every chosen frame and flow control reaches the port and goes at close. A pty keeps the stop
// bits, which parity (odd, mark, space) and the flow flags, but forces 8 data bits and drops
// PARENB: those two are checked on what was asked of it.
TEST_F(CommPty, EveryLineSettingReachesThePortAndIsPutBackAtClose) {
  struct TCase {
    const char* frame;
    TFlow flow;
  };
  const TCase cases[] = {
      {"8N1", TFlow::None}, {"7E2", TFlow::RtsCts}, {"8O1", TFlow::XonXoff},
      {"5M2", TFlow::None}, {"6S1", TFlow::RtsCts}, {"7O2", TFlow::XonXoff},
  };
  const TTermios2 before = GetTermios2(pty.Slave());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.frame);
    std::optional<TLineSettings> line = ParseFrame(c.frame);
    ASSERT_TRUE(line);
    line->Flow = c.flow;
    OpenForPrinter(comm, pty.Link(), 19200, &*line);
    const TTermios2 t = GetTermios2(pty.Master());
    const TParity parity = line->Parity;
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, line->StopBits == TStopBits::_2);
    EXPECT_EQ((t.c_cflag & PARODD) != 0, parity == TParity::Odd || parity == TParity::Mark);
    EXPECT_EQ((t.c_cflag & CMSPAR) != 0, parity == TParity::Mark || parity == TParity::Space);
    // A stick parity bit is not checked: an 8N1 printer's answers would read as 0x00.
    EXPECT_EQ((t.c_iflag & INPCK) != 0, parity == TParity::Odd || parity == TParity::Even);
    EXPECT_EQ(t.c_iflag & (ISTRIP | PARMRK | IGNPAR), 0u);  // all 8 bits of every byte read
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.flow == TFlow::RtsCts);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), c.flow == TFlow::XonXoff ? IXON | IXOFF : 0u);
    EXPECT_EQ(t.c_iflag & IXANY, 0u);  // only XON restarts output
    EXPECT_EQ(OutputRate(t), 19200u);
    const TTermios2 asked = CommTermios(comm, before);
    constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    EXPECT_EQ(asked.c_cflag & CSIZE, kSizes[static_cast<int>(line->ByteSize)]);
    EXPECT_EQ((asked.c_cflag & PARENB) != 0, parity != TParity::None);
    ASSERT_TRUE(Send(comm, "x"));
    ASSERT_EQ(pty.Read(1), "x");
    comm.Close();
    ExpectSameSettings(GetTermios2(pty.Slave()), before);
  }
}

// With XON/XOFF the printer's XOFF holds the line: nothing more arrives while bytes wait to go,
// and its XON lets them go on, every byte once and in order.
TEST_F(CommPty, XoffFromThePrinterHoldsTheLineAndXonLetsItGoOn) {
  TLineSettings line;
  line.Flow = TFlow::XonXoff;
  OpenForPrinter(comm, pty.Link(), 115200, &line);
  std::string payload(512 * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>('A' + i % 26);  // no XON or XOFF among them
  }
  ASSERT_TRUE(Send(comm, payload));
  std::string got = pty.Read(16 * 1024);
  ASSERT_EQ(got.size(), 16u * 1024);
  ASSERT_EQ(::write(pty.Master(), "\x13", 1), 1);
  got += pty.ReadUntilQuiet(300ms);  // what was on its way
  const std::size_t held = got.size();
  ASSERT_LT(held, payload.size());
  EXPECT_EQ(pty.Read(1, 500ms), "") << "bytes came after XOFF";
  EXPECT_GT(comm.Unsent(), 0u);
  ASSERT_EQ(::write(pty.Master(), "\x11", 1), 1);
  got += pty.Read(payload.size() - got.size());
  EXPECT_EQ(pty.Read(1, 300ms), "");
  EXPECT_TRUE(got == payload) << "got " << got.size() << " bytes, not the payload";
}

// Linux has no DSR flow control: the open says so and what to wire instead, and leaves the port
// as it was.
TEST_F(CommPty, DtrDsrFlowIsRefusedWithWhatToWireInstead) {
  const TTermios2 before = GetTermios2(pty.Slave());
  TLineSettings line;
  line.Flow = TFlow::DtrDsr;
  try {
    OpenForPrinter(comm, pty.Link(), 9600, &line);
    ADD_FAILURE() << "opened";
  } catch (const TIoError& e) {
    EXPECT_EQ(e.Errno(), EOPNOTSUPP);
    EXPECT_THAT(FailureReason(e, TPortKind::Serial), testing::HasSubstr("choose RTS/CTS"));
  }
  EXPECT_FALSE(comm.IsOpen());
  ExpectSameSettings(GetTermios2(pty.Slave()), before);
  line.Flow = TFlow::RtsCts;
  OpenForPrinter(comm, pty.Link(), 9600, &line);  // the next choice opens
  EXPECT_TRUE(comm.IsOpen());
}

// The frame as typed on the command line and as the status line shows it.
TEST(LineSettings, FramesAndFlowsReadAndShowAsTyped) {
  EXPECT_EQ(LineStatusText(std::nullopt), ",n,8,1");
  const std::pair<const char*, const char*> frames[] = {{"8N1", ",n,8,1"},
                                                        {"7e2", ",e,7,2"},
                                                        {"5M1", ",m,5,1"},
                                                        {"6s2", ",s,6,2"},
                                                        {"8O1", ",o,8,1"}};
  for (const auto& [typed, status] : frames) {
    SCOPED_TRACE(typed);
    const std::optional<TLineSettings> line = ParseFrame(typed);
    ASSERT_TRUE(line);
    EXPECT_EQ(LineStatusText(line), status);
    std::string upper = typed;
    upper[1] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[1])));
    EXPECT_EQ(FrameText(*line), upper);
  }
  for (const char* wrong : {"", "8N", "9N1", "4N1", "8X1", "8N3", "8N1 ", "8N15"}) {
    EXPECT_FALSE(ParseFrame(wrong)) << wrong;
  }
  TLineSettings line = *ParseFrame("7E1");
  for (const auto& [name, flow, status] : {std::tuple{"none", TFlow::None, ",e,7,1"},
                                           {"rtscts", TFlow::RtsCts, ",e,7,1,rts/cts"},
                                           {"dtrdsr", TFlow::DtrDsr, ",e,7,1,dtr/dsr"},
                                           {"xonxoff", TFlow::XonXoff, ",e,7,1,xon/xoff"}}) {
    EXPECT_EQ(ParseFlow(name), flow);
    EXPECT_STREQ(FlowName(flow), name);
    line.Flow = flow;
    EXPECT_EQ(LineStatusText(line), status);
  }
  EXPECT_FALSE(ParseFlow("RTS/CTS"));
}

TEST_F(CommPty, SecondOpenOfAnOpenPortFailsAndTheFirstKeepsWorking) {
  OpenForPrinter(comm, pty.Link(), 9600);
  EXPECT_EQ(ErrnoOfOpen(comm, pty.Link(), 9600), EBUSY);  // through this object
  TComm other;
  EXPECT_EQ(ErrnoOfOpen(other, pty.Link(), 9600), EBUSY);
  EXPECT_EQ(ErrnoOfOpen(other, pty.Device(), 9600), EBUSY);  // the device, not the name, is held
  EXPECT_FALSE(other.IsOpen());
  EXPECT_TRUE(comm.IsOpen());
  EXPECT_TRUE(Send(comm, "first"));
  EXPECT_EQ(pty.Read(5), "first");

  comm.Close();
  EXPECT_EQ(ErrnoOfOpen(other, pty.Device(), 9600), 0);
  EXPECT_TRUE(Send(other, "other"));
  EXPECT_EQ(pty.Read(5), "other");
}

TEST_F(CommPty, SendIsRefusedWhenClosedOrEmpty) {
  EXPECT_FALSE(Send(comm, "never opened"));
  EXPECT_NO_THROW(comm.Close());

  OpenForPrinter(comm, pty.Link(), 9600);
  EXPECT_FALSE(comm.Write("x", 0));
  EXPECT_TRUE(Send(comm, "x"));
  comm.Close();
  EXPECT_FALSE(comm.IsOpen());
  EXPECT_FALSE(Send(comm, "after close"));
  EXPECT_NO_THROW(comm.Close());
  EXPECT_EQ(pty.ReadUntilQuiet().find("after"), std::string::npos);

  OpenForPrinter(comm, pty.Link(), 9600);
  EXPECT_TRUE(Send(comm, "again"));
  EXPECT_EQ(pty.Read(5), "again");
}

TEST_F(CommPty, CloseIsPromptAndCountsWhatItDiscards) {
  OpenForPrinter(comm, pty.Link(), 4'000'000);
  const std::string chunk(4 * 1024, 'q');
  std::size_t sent = 0;
  // Nobody reads: the kernel's buffer and the queue fill up.
  for (int idle = 0; idle < 20; std::this_thread::sleep_for(10ms)) {
    if (Send(comm, chunk)) {
      sent += chunk.size();
      idle = 0;
    } else {
      ++idle;
    }
  }
  const std::size_t unsent = comm.Unsent();
  EXPECT_GT(unsent, 0u);

  const auto start = TClock::now();
  comm.Close();
  EXPECT_LT(TClock::now() - start, 5s);
  EXPECT_FALSE(comm.IsOpen());
  EXPECT_EQ(comm.Unsent(), 0u);
  const std::size_t got = pty.ReadUntilQuiet().size();
  EXPECT_GT(comm.Dropped(), 0u);
  EXPECT_EQ(got + comm.Dropped(), sent) << "read " << got << " of " << sent;

  OpenForPrinter(comm, pty.Link(), 9600);
  EXPECT_TRUE(Send(comm, "fresh"));
  EXPECT_EQ(pty.Read(5), "fresh");
  comm.Close();
  EXPECT_EQ(comm.Dropped(), 0u);
}

TEST_F(CommPty, DeviceGoingAwayMakesLaterSendsFail) {
  OpenForPrinter(comm, pty.Link(), 9600);
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(comm.IsOpen()) << "a fresh pty slave was taken for hung up";
  ASSERT_TRUE(Send(comm, "before"));
  ASSERT_EQ(pty.Read(6), "before");

  pty.CloseMaster();
  bool refused = false;
  for (const auto end = TClock::now() + 20s; !refused && TClock::now() < end;) {
    refused = !Send(comm, "after");
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(refused);
  EXPECT_FALSE(comm.IsOpen());
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(Send(comm, "still after"));
  EXPECT_NO_THROW(comm.Close());
  EXPECT_FALSE(Send(comm, "closed"));
}

TEST_F(CommPty, CloseAndReopenWhileAnotherThreadSends) {
  std::atomic<bool> stop{false};
  std::atomic<long> accepted{0};
  std::jthread sender([&] {
    const std::string line(100, 's');
    while (!stop) {
      if (Send(comm, line)) ++accepted;
    }
  });
  std::jthread reader([&] {
    std::vector<char> buffer(64 * 1024);
    while (!stop) {
      pollfd p{pty.Master(), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) [[maybe_unused]]
        auto n = ::read(pty.Master(), buffer.data(), buffer.size());
    }
  });
  for (int i = 0; i < 100; ++i) {
    OpenForPrinter(comm, pty.Link(), 9600);
    std::this_thread::sleep_for(1ms);
    comm.Close();
  }
  stop = true;
  sender.join();
  reader.join();
  EXPECT_GT(accepted, 0);
  EXPECT_FALSE(Send(comm, "closed"));

  pty.ReadUntilQuiet();
  OpenForPrinter(comm, pty.Link(), 9600);
  EXPECT_TRUE(Send(comm, "end"));
  EXPECT_EQ(pty.Read(3), "end");
}

// The serial jobs through the form, against a printer slower than the program.
class ComSends : public testing::Test {
 protected:
  ComSends() {
    form.SetPrintText("abc\r\n");
    form.SetComName(pty.Link());
    // A 69 KB queue, and a line fast enough that the pty is not held to its pace.
    OpenForPrinter(form.Comm1, pty.Link(), 230400);
  }
  ~ComSends() override {
    form.SetRunning(TRunMode::Com, false);
    loops.Join();
    form.Comm1.Close();
  }

  // Header, then lines 2..n of T "abc" CR LF.
  static std::string Batch(const std::string& header, std::int32_t n) {
    std::string bytes = header;
    for (std::int32_t i = 2; i <= n; ++i) bytes += NumberedLine(i, "abc\r\n");
    return bytes;
  }
  template <typename Pred>
  static bool Eventually(Pred pred, std::chrono::seconds limit = 30s) {
    const auto end = TClock::now() + limit;
    while (!pred()) {
      if (TClock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // The serial batch as a single job on a thread of its own.
  std::jthread RunBatch(TJob& job, std::atomic<bool>& done) {
    return std::jthread([&] {
      RunOn(form, TRunMode::Com, job, BatchJob);
      done = true;
    });
  }

  TTestPty pty;
  TFormState form;
  TPrintLoops loops{form};
};

TEST_F(ComSends, ABatchLargerThanTheQueueWaitsForRoomAndArrivesWholeInOrder) {
  constexpr std::int32_t kLines = 20000;  // about 200 KB, three times the queue
  form.SetLineCount(kLines);
  // The batch asks the printer its state once it is queued.
  const std::string expected = Batch(ComBatchHeader(), kLines) + std::string(kStatusRequest);
  TJob job;
  std::atomic<bool> done{false};
  std::jthread thread = RunBatch(job, done);
  // The printer takes nothing for a while: the job waits; then it reads on.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done);
  EXPECT_TRUE(pty.Read(expected.size()) == expected);
  thread.join();
  EXPECT_EQ(form.Status(), "NO" + std::to_string(kLines) + ":SENDabc\r\n");
}

TEST_F(ComSends, ACancelEndsAWaitForRoomAtOnceWithNoLineAfterAGap) {
  constexpr std::int32_t kLines = 50000;
  form.SetLineCount(kLines);
  TJob job;
  std::atomic<bool> done{false};
  std::jthread thread = RunBatch(job, done);
  // Nobody reads: the job fills the queue and waits for room.
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(done);
  form.CancelJob(job);
  ASSERT_TRUE(Eventually([&] { return done.load(); }, 10s));
  EXPECT_EQ(form.Status(), pty.Link() + " cancelled");
  EXPECT_THAT(form.Reason(), testing::StartsWith("Cancelled at line "));
  EXPECT_THAT(form.Reason(), testing::HasSubstr(" bytes were not sent: the job was cancelled"));
  // What the pty took before the cancel arrives, none of it after a gap; the queue is dropped.
  const std::string got = pty.ReadUntilQuiet();
  const std::string all = Batch(ComBatchHeader(), kLines);
  EXPECT_TRUE(got == all.substr(0, got.size())) << got.size() << " bytes";
  EXPECT_LE(got.size(), TComm::kPtyHeld + 4096);
}

TEST_F(ComSends, AStopDuringAWorkersWaitEndsTheModeAtOnceWithNoLineAfterAGap) {
  form.SetLineCount(1'000'000);
  form.SetRunning(TRunMode::Com, true);
  StartLoop(loops, form, TRunMode::Com);
  // Nobody reads: the worker fills the queue and waits for room.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(loops.Alive(), 1);
  form.SetRunning(TRunMode::Com, false);
  ASSERT_TRUE(Eventually([&] { return loops.Alive() == 0; }, 10s));
  EXPECT_EQ(form.Status(), "Print over!");
  // What the pty took arrives, none of it after a gap; the queue is dropped.
  const std::string got = pty.ReadUntilQuiet();
  std::string expected = CycleHeader();
  for (std::int32_t i = 2; expected.size() < got.size(); ++i) {
    expected += NumberedLine(i, "abc\r\n");
  }
  EXPECT_TRUE(got == expected.substr(0, got.size())) << got.size() << " bytes";
  EXPECT_GT(got.size(), 4096u);
  EXPECT_LE(got.size(), TComm::kPtyHeld + 4096);
}

}  // namespace

namespace {

// A printer on the pty's master that answers each status request (DLE EOT n) with the bytes
// `answer` gives for the request's number, after `delay` gives for it: 1, 2, ...
class TSlowPrinter {
 public:
  TSlowPrinter(const TTestPty& pty, std::function<std::chrono::milliseconds(int)> delay,
               std::function<char(int)> answer)
      : pty_(pty),
        delay_(std::move(delay)),
        answer_(std::move(answer)),
        thread_([this](std::stop_token stop) { Run(stop); }) {}

 private:
  void Run(const std::stop_token& stop) {
    int requests = 0;
    std::string pending;
    while (!stop.stop_requested()) {
      pollfd p{pty_.Master(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buffer[256];
      const ssize_t got = ::read(pty_.Master(), buffer, sizeof buffer);
      if (got <= 0) continue;
      pending.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t at;
           (at = pending.find("\x10\x04")) != std::string::npos && at + 2 < pending.size();) {
        pending.erase(0, at + 3);
        ++requests;
        std::this_thread::sleep_for(delay_(requests));
        const char a = answer_(requests);
        [[maybe_unused]] const ssize_t n = ::write(pty_.Master(), &a, 1);
      }
    }
  }
  const TTestPty& pty_;
  std::function<std::chrono::milliseconds(int)> delay_;
  std::function<char(int)> answer_;
  std::jthread thread_;
};

}  // namespace

// Answers come back in the order the requests went out: an answer that comes after its
// request's wait ended is that request's, never the next one's.
TEST_F(CommPty, ALateAnswerIsNeverTakenForTheNextRequest) {
  const std::string request("\x10\x04\x01", 3);
  // The first request is answered "off line" 600 ms late; the second "ready" at once.
  TSlowPrinter printer(
      pty, [](int n) { return n == 1 ? 600ms : 0ms; },
      [](int n) { return n == 1 ? '\x1a' : '\x12'; });
  OpenForPrinter(comm, pty.Link(), 115200);
  const TCancel job;
  EXPECT_EQ(comm.Ask(request, 1, 100ms, &job), "");  // no answer in its time
  // Asked while the late answer is still on its way.
  EXPECT_EQ(comm.Ask(request, 1, 2000ms, &job), "\x12");
  // And what answered neither comes to nobody's request later.
  EXPECT_EQ(comm.Ask(request, 1, 2000ms, &job), "\x12");
}

// The wait for an answer covers what is queued ahead of the request at the line's rate: the
// request behind three seconds of a 9600-baud line still hears its answer. A printer answers
// each request as soon as it read it, and the paced line writes the four requests a few bytes at
// a time: the first answers come before the last request is out, and are its answers all the
// same.
TEST_F(CommPty, AnAnswerBehindAFullQueueIsWaitedFor) {
  TSlowPrinter printer(
      pty, [](int) { return 0ms; }, [](int) { return '\x12'; });
  OpenForPrinter(comm, pty.Link(), 9600);
  const TCancel job;
  const std::string block(TComm::QueueLimit(9600), 'q');
  const struct {
    std::string_view request;
    std::size_t answers;
  } cases[] = {{kDrawerRequest, 1}, {kStatusRequest, kStatusAnswerSize}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers);
    ASSERT_TRUE(comm.Write(block.data(), block.size(), &job));
    EXPECT_EQ(comm.Ask(c.request, c.answers, 500ms, &job), std::string(c.answers, '\x12'));
  }
}

// A cancelled job stops the printer now: what it had on our side is taken back at once and
// counted, nothing of it is sent later, and it asks nothing.
TEST_F(CommPty, ACancelTakesBackTheJobsBytesAndSendsNoRequest) {
  OpenForPrinter(comm, pty.Link(), 9600);
  TCancel job;
  const TCancel other;
  const std::string mine(TComm::QueueLimit(9600), 'm');
  const std::string theirs(100, 't');
  TComm::TSend sent;
  ASSERT_TRUE(comm.Write(mine.data(), mine.size(), &job, &sent));
  ASSERT_TRUE(comm.Write(theirs.data(), theirs.size(), &other));
  std::this_thread::sleep_for(300ms);  // a little of it on the wire
  job.Cancel();
  EXPECT_EQ(comm.WaitOnWire(sent, &job), TComm::TWire::Cancelled);
  const std::size_t unsent = comm.Withdraw(&job);
  EXPECT_EQ(comm.Ask(std::string("\x10\x04\x01", 3), 1, 100ms, &job), "");
  const std::string got = pty.ReadUntilQuiet(1500ms);
  // What reached the pty before the cancel, then the other job's bytes whole, and no request.
  ASSERT_GE(got.size(), theirs.size());
  EXPECT_EQ(got.substr(got.size() - theirs.size()), theirs);
  EXPECT_EQ(got.find('\x10'), std::string::npos);
  const std::size_t before = got.size() - theirs.size();
  EXPECT_EQ(got.substr(0, before), std::string(before, 'm'));
  EXPECT_LE(before, TComm::kPtyAheadMin + 960);  // at most about a second of the line ahead
  EXPECT_GE(unsent, mine.size() - before - 960) << "the rest was counted";
}

// A printer that holds the line takes nothing: the job's wait ends after the device time-out.
TEST_F(CommPty, AWaitForTheWireEndsWhenThePrinterTakesNothing) {
  SetDeviceTimeout(500ms);
  OpenForPrinter(comm, pty.Link(), 4'000'000);  // not held to a pace: the pty fills at once
  const TCancel job;
  const std::string block(256 * 1024, 's');
  TComm::TSend sent;
  ASSERT_TRUE(comm.Write(block.data(), block.size(), &job, &sent));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(comm.WaitOnWire(sent, &job), TComm::TWire::Stalled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  SetDeviceTimeout(10s);
}
