#include "LptWriter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ErrorText.h"
#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string AllByteValues() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

// `size` bytes cycling through every byte value, shifted so that pieces differ.
std::string Pattern(std::size_t size, int shift = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i + shift) % 251);
  return bytes;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Bytes waiting in a FIFO, as its reader sees them.
int Queued(int readFd) {
  int n = 0;
  return ::ioctl(readFd, FIONREAD, &n) == 0 ? n : -1;
}

// Waits (boundedly) until the writer has filled the FIFO, i.e. it must be waiting for room.
// Writes of up to a page go in whole or not at all, so a pipe full of them may hold a little
// less than its 64 KiB.
void WaitUntilFull(int readFd, int full = 65536) {
  const auto until = Clock::now() + 20s;
  while (Queued(readFd) < full && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_GE(Queued(readFd), full);
}

// Fills the FIFO at `path` through a writing end of its own, as a stalled job leaves it.
void Fill(const fs::path& path) {
  TUniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  const std::string block(4096, 'f');
  while (fd && ::write(fd.Get(), block.data(), block.size()) > 0) {
  }
}

class LptWriterTest : public ::testing::Test {
 protected:
  void TearDown() override { SetDeviceTimeout(10s); }

  // A FIFO in the temp folder; `reader` gets its read end (non-blocking) when asked for.
  fs::path MakeFifo() {
    const fs::path path = dir_ / "printer.fifo";
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }
  static int OpenReader(const fs::path& path) {
    return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }

  TTempDir tmp_;
  const fs::path dir_ = tmp_.Path();
};

// Everything a blocking reader gets until the writer closes, read `chunk` bytes at a time.
std::string ReadUntilEof(int fd, std::size_t chunk) {
  std::string received;
  std::vector<char> buffer(chunk);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      received.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return received;
    }
  }
}

TEST(LptDevicePathTest, MapsLptNamesAndKeepsTheRest) {
  const struct {
    const char* name;
    const char* path;
  } cases[] = {
      {"LPT1", "/dev/lp0"},
      {"LPT2", "/dev/lp1"},
      {"lpt1", "/dev/lp0"},
      {"Lpt3", "/dev/lp2"},
      {"LPT10", "/dev/lp9"},
      {"LPT0", "LPT0"},    // there is no port 0
      {"LPT01", "LPT01"},  // a leading zero makes it a plain name
      {"LPT", "LPT"},
      {"LPT1x", "LPT1x"},
      {"LPT-1", "LPT-1"},
      {" LPT1", " LPT1"},
      {"LPT1 ", "LPT1 "},
      {"LPT99999999999999999999", "LPT99999999999999999999"},
      {"out.txt", "out.txt"},
      {"/dev/usb/lp0", "/dev/usb/lp0"},
      {"sub/dir/x.prn", "sub/dir/x.prn"},
  };
  for (const auto& c : cases) EXPECT_EQ(LptDevicePath(c.name), c.path) << c.name;
}

TEST_F(LptWriterTest, NewFileInTheWorkingDirectory) {
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  const mode_t mask = ::umask(027);
  {
    TLptWriter writer;
    writer.Open("out.txt");
    writer.Write("abc\r\n\n");
    writer.Close();
    EXPECT_FALSE(writer.IsOpen());
  }
  ::umask(mask);
  fs::current_path(old);

  EXPECT_EQ(ReadFile(dir_ / "out.txt"), "abc\r\n\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "out.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // 0666 less the umask
}

// Every byte value goes through unchanged, 0x00 and CR LF included, and an existing longer file
// keeps nothing of its old content. Pieces of all sizes cross the writer's buffer boundary.
TEST_F(LptWriterTest, ExistingFileGetsExactlyTheJobsBytes) {
  const fs::path path = dir_ / "out.prn";
  WriteFile(path, std::string(3 << 20, 'X'));

  const std::string pieces[] = {AllByteValues(),
                                std::string(1, '\0'),
                                Pattern(100'000, 1),
                                Pattern(1 << 20, 2),
                                "\x1b\x70\x00\x3c\xff",
                                Pattern(300'000, 3),
                                ""};
  std::string expected;
  TLptWriter writer;
  writer.Open(path.string());
  for (const std::string& piece : pieces) {
    writer.Write(piece);
    expected += piece;
  }
  writer.Close();

  const std::string written = ReadFile(path);
  EXPECT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written == expected);
}

// Lines that share a body, as a batch writes them: short and long bodies, a body replaced along
// the way, bodies the caller lets go of at once (the writer must hold them), plain writes in
// between, and far more pieces than one system call takes. Returns the bytes expected.
std::string WriteSharedLines(TLptWriter& writer) {
  std::string expected;
  const auto line = [&](std::string_view prefix, const TLptWriter::TShared& body) {
    writer.Write(prefix, body, "\n");
    expected.append(prefix).append(*body).append("\n");
  };
  writer.Write("head\n");
  expected += "head\n";
  const std::string bodies[] = {"abc\r\n",
                                "",
                                Pattern(200, 1),
                                Pattern(2047, 2),
                                Pattern(2048, 3),
                                Pattern(5000, 4),
                                Pattern(1200 << 10, 5)};
  int i = 0;
  for (const std::string& content : bodies) {
    const int lines = content.size() > 100'000 ? 2 : 300;
    auto shared = std::make_shared<const std::string>(content);
    for (int k = 0; k < lines; ++k) line("NO" + std::to_string(++i) + ":", shared);
    for (int k = 0; k < lines; ++k) {
      // A body of its own for every line, gone on the caller's side once written.
      line("NO" + std::to_string(++i) + ":", std::make_shared<const std::string>(content));
    }
    writer.Write(Pattern(70'000, i));  // a plain write large enough to skip the buffer
    expected += Pattern(70'000, i);
  }
  // A long batch: many buffers' worth of lines whose number grows a digit now and then, with
  // the text replaced (once by equal bytes), a short plain write and an empty prefix among them.
  auto text = std::make_shared<const std::string>(Pattern(300, 7));
  for (int k = 1; k <= 40'000; ++k) {
    if (k == 15'000) text = std::make_shared<const std::string>(Pattern(301, 8));
    if (k == 25'000) text = std::make_shared<const std::string>(*text);
    if (k == 30'000) {
      writer.Write("x");
      expected += "x";
    }
    line(k == 35'000 ? "" : "NO" + std::to_string(k) + ":", text);
  }
  return expected;
}

TEST_F(LptWriterTest, SharedLinesReachAFileExactly) {
  const fs::path path = dir_ / "out.prn";
  TLptWriter writer;
  writer.Open(path.string());
  const std::string expected = WriteSharedLines(writer);
  writer.Close();
  const std::string written = ReadFile(path);
  EXPECT_EQ(written.size(), expected.size());
  EXPECT_TRUE(written == expected);
}

// A file's blocks end at multiples of the buffer size, so a block ends anywhere in a line: in
// its prefix, at its first or last byte, between lines. The part left over starts the next
// block, where the writer may already hold that text, and must not bring old digits along.
TEST_F(LptWriterTest, LinesCutAtABlockEndAnywhereReachAFileExactly) {
  constexpr std::size_t kFlush = TLptWriter::kFlushAt;
  const auto text = std::make_shared<const std::string>(Pattern(200, 9));
  const std::size_t line = 9 + text->size() + 1;  // "NO" + 6 digits + ":", the text, LF
  // Where the first block boundary falls in its line: 0 at its start, 1..8 in the prefix.
  for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{8},
                               std::size_t{9}, std::size_t{100}, line - 1}) {
    SCOPED_TRACE("boundary at byte " + std::to_string(at) + " of a line");
    const fs::path path = dir_ / ("out" + std::to_string(at) + ".prn");
    std::string expected = std::string((kFlush - at) % line, 'h');  // header: lines line up so
    TLptWriter writer;
    writer.Open(path.string());
    writer.Write(expected);
    for (int i = 100'000; expected.size() < 3 * kFlush + line; ++i) {
      const std::string prefix = "NO" + std::to_string(i) + ":";
      writer.Write(prefix, text, "\n");
      expected.append(prefix).append(*text).append("\n");
    }
    writer.Close();
    const std::string written = ReadFile(path);
    ASSERT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
  }
}

// Closed, a writer takes no more lines, not even ones it could place without a copy.
TEST_F(LptWriterTest, ClosedWriterTakesNoLines) {
  TLptWriter writer;
  writer.Open((dir_ / "out.prn").string());
  const auto text = std::make_shared<const std::string>("abc\r\n");
  for (int k = 0; k < 250'000; ++k) writer.Write("NO1:", text, "\n");  // a few buffers full
  writer.Close();
  EXPECT_EQ(ErrnoOf([&] { writer.Write("NO1:", text, "\n"); }), EBADF);
  EXPECT_EQ(ErrnoOf([&] { writer.Write("x"); }), EBADF);
}

TEST_F(LptWriterTest, DestructorFlushesAndReleases) {
  const fs::path path = dir_ / "out.prn";
  {
    TLptWriter writer;
    writer.Open(path.string());
    writer.Write(AllByteValues());
  }
  EXPECT_EQ(ReadFile(path), AllByteValues());
  TLptWriter next;
  next.Open(path.string());
  next.Close();
}

// While one writer holds the file, a second one is refused, and its attempt must not cut what
// the first has already written.
TEST_F(LptWriterTest, SecondWriterIsRefusedAndCutsNothing) {
  const fs::path path = dir_ / "out.prn";
  const std::string head = Pattern(2 << 20, 5);  // more than the buffer: part is on disk
  const std::string tail = AllByteValues();

  TLptWriter first;
  first.Open(path.string());
  first.Write(head);
  const auto sizeBefore = fs::file_size(path);
  ASSERT_GT(sizeBefore, 0u);

  TLptWriter second;
  EXPECT_EQ(ErrnoOf([&] { second.Open(path.string()); }), EBUSY);
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(fs::file_size(path), sizeBefore);
  EXPECT_EQ(ReadFile(path).substr(0, 1000), head.substr(0, 1000));  // readers are let in

  first.Write(tail);
  first.Close();
  EXPECT_TRUE(ReadFile(path) == head + tail);

  second.Open(path.string());  // free again
  second.Close();
  EXPECT_TRUE(ReadFile(path).empty());
}

TEST_F(LptWriterTest, NamesThatCannotBeOpenedFail) {
  const struct {
    const char* label;
    std::string name;
    int err;
  } cases[] = {
      {"directory", dir_.string(), EISDIR},
      {"missing folder", (dir_ / "no" / "such" / "out.prn").string(), ENOENT},
      {"empty name", "", ENOENT},
  };
  for (const auto& c : cases) {
    TLptWriter writer;
    EXPECT_EQ(ErrnoOf([&] { writer.Open(c.name); }), c.err) << c.label;
    EXPECT_FALSE(writer.IsOpen()) << c.label;
  }
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

// A terminal would turn LF into CR LF and may be someone's session; /dev/ptmx would make a new
// pseudo-terminal. Neither takes a byte.
TEST_F(LptWriterTest, TerminalsAndThePtyMultiplexerAreRefused) {
  TTestPty pty;
  const struct {
    std::string name;
    const char* reason;
  } cases[] = {
      {pty.Link(), "This is a serial port: choose it in the serial chooser"},
      {pty.Device(), "This is a serial port: choose it in the serial chooser"},
      {"/dev/ptmx", "Not a port: /dev/ptmx makes a new pseudo-terminal at every open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLptWriter writer;
    try {
      writer.Open(c.name);
      writer.Write("job\n");
      writer.Close();
      ADD_FAILURE() << "opened";
    } catch (const TIoError& e) {
      EXPECT_EQ(FailureReason(e, TPortKind::Printer), c.reason);
    }
    EXPECT_FALSE(writer.IsOpen());
  }
  EXPECT_EQ(pty.Read(1, 300ms), "");
}

// A missing port or device node is never created as a file in its place, even where /dev is
// writable (root): not by its LPT name, not by its path, not through a folder or a link.
TEST_F(LptWriterTest, MissingDeviceFailsAndCreatesNothingUnderDev) {
  const std::string node = "/dev/vp-test-nonexistent-" + std::to_string(::getpid());
  if (fs::exists("/dev/lp199") || fs::exists(node)) GTEST_SKIP() << "the names exist here";
  fs::create_symlink(node, dir_ / "dangling");
  fs::create_symlink("/dev", dir_ / "devices");
  const struct {
    std::string name, created;
  } cases[] = {
      {"LPT200", "/dev/lp199"},
      {node, node},
      {"/dev/../dev/" + node.substr(5), node},
      {(dir_ / "dangling").string(), node},
      {(dir_ / "devices" / node.substr(5)).string(), node},
  };
  for (const auto& c : cases) {
    TLptWriter writer;
    EXPECT_EQ(ErrnoOf([&] { writer.Open(c.name); }), ENOENT) << c.name;
    EXPECT_FALSE(writer.IsOpen()) << c.name;
    EXPECT_FALSE(fs::exists(c.created)) << c.name;
    fs::remove(c.created);  // no litter should a case fail
  }
}

TEST_F(LptWriterTest, DeviceFullFailsAndCanBeOpenedAgain) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  TLptWriter writer;
  writer.Open("/dev/full");
  EXPECT_EQ(ErrnoOf([&] {
              writer.Write("\x1b\x70\x00\x3c\xff");
              writer.Close();
            }),
            ENOSPC);
  EXPECT_FALSE(writer.IsOpen());

  writer.Open("/dev/full");  // the failed writer let go of it
  EXPECT_TRUE(writer.IsOpen());
  writer.Close();
}

TEST_F(LptWriterTest, FifoWithoutReaderFailsAtOnce) {
  const fs::path path = MakeFifo();
  TLptWriter writer;
  const auto start = Clock::now();
  EXPECT_EQ(ErrnoOf([&] { writer.Open(path.string()); }), ENXIO);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(writer.IsOpen());
}

// More than the pipe holds, so the writer has to wait for the reader along the way.
TEST_F(LptWriterTest, FifoReaderGetsEveryByte) {
  const fs::path path = MakeFifo();
  TUniqueFd reader(OpenReader(path));
  ASSERT_GE(reader.Get(), 0);
  std::string payload = AllByteValues();
  payload += Pattern(700'000, 7);

  TLptWriter writer;
  writer.Open(path.string());
  // Blocking reads from here on: the writer is connected, so EOF means it closed.
  ASSERT_EQ(::fcntl(reader.Get(), F_SETFL, 0), 0);
  std::string received;
  std::thread drain([&] { received = ReadUntilEof(reader.Get(), 4096); });
  writer.Write(payload.substr(0, 256));
  writer.Write(payload.substr(256));
  writer.Close();
  drain.join();

  EXPECT_EQ(received.size(), payload.size());
  EXPECT_TRUE(received == payload);
}

// A slow reader makes the writer hand over lines in part: every byte still arrives in order.
TEST_F(LptWriterTest, SharedLinesReachASlowFifoReaderExactly) {
  const fs::path path = MakeFifo();
  TUniqueFd reader(OpenReader(path));
  ASSERT_GE(reader.Get(), 0);
  TLptWriter writer;
  writer.Open(path.string());
  ASSERT_EQ(::fcntl(reader.Get(), F_SETFL, 0), 0);
  std::string received;
  // Small reads: the writer often finds the pipe nearly full.
  std::thread drain([&] { received = ReadUntilEof(reader.Get(), 1000); });
  const std::string expected = WriteSharedLines(writer);
  writer.Close();
  drain.join();
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

// A reader that stops reading stands in for a printer gone off line.
TEST_F(LptWriterTest, StalledFifoFailsAfterTheDeviceTimeout) {
  SetDeviceTimeout(300ms);
  const fs::path path = MakeFifo();
  TUniqueFd reader(OpenReader(path));
  ASSERT_GE(reader.Get(), 0);

  TLptWriter writer;
  writer.Open(path.string());
  const auto start = Clock::now();
  EXPECT_EQ(ErrnoOf([&] { writer.Write(Pattern(1 << 20)); }), ETIMEDOUT);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 30s);
  EXPECT_FALSE(writer.IsOpen());

  writer.Open(path.string());  // released, so the next cycle can open it again
  writer.Close();
}

TEST_F(LptWriterTest, CancelWakesABlockedWriterAtOnce) {
  SetDeviceTimeout(60s);
  const fs::path path = MakeFifo();
  TUniqueFd reader(OpenReader(path));
  ASSERT_GE(reader.Get(), 0);

  TCancel cancel;
  TLptWriter writer(&cancel);
  writer.Open(path.string());
  std::atomic<int> err{-1};
  std::atomic<Clock::rep> returnedAt{0};
  std::thread blocked([&] {
    err = ErrnoOf([&] { writer.Write(Pattern(1 << 20)); });
    returnedAt = Clock::now().time_since_epoch().count();
  });
  WaitUntilFull(reader.Get());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(err.load(), -1);  // still waiting

  const auto cancelledAt = Clock::now();
  cancel.Cancel();
  blocked.join();
  EXPECT_EQ(err.load(), ECANCELED);
  EXPECT_LT(Clock::time_point(Clock::duration(returnedAt.load())) - cancelledAt, 5s);
  EXPECT_FALSE(writer.IsOpen());

  // A wait that starts after the cancel fails at once too (the pipe full again); a writer with a
  // switch of its own is not touched by it.
  EXPECT_EQ(Queued(reader.Get()), 0);  // the cancelled job's bytes were taken back
  Fill(path);
  TLptWriter later(&cancel);
  later.Open(path.string());
  const auto start = Clock::now();
  EXPECT_EQ(ErrnoOf([&] { later.Write("x"); }), ECANCELED);
  EXPECT_LT(Clock::now() - start, 5s);
  TLptWriter other;
  other.Open(path.string());
  SetDeviceTimeout(200ms);
  EXPECT_EQ(ErrnoOf([&] { other.Write("x"); }), ETIMEDOUT);
}

// Entries of different lengths, each marked, `total` bytes in all: what a job's writer is given.
// `all` and `ends` (where each entry ends) hold each entry before the writer gets it.
void WriteEntries(TLptWriter& writer, std::size_t total, std::string& all,
                  std::vector<std::size_t>& ends) {
  for (int k = 0; all.size() < total; ++k) {
    const std::string entry = Pattern(100 + static_cast<std::size_t>(k % 7) * 37, k);
    all += entry;
    ends.push_back(all.size());
    writer.Write(entry);
    writer.EndEntry();
  }
}

// A FIFO whose reader stops reading: the job fails (time-out or cancel), what the reader read is
// delivered, whole entries counted, and what it did not read is taken back out of the pipe, so it
// never reaches the reader later.
TEST_F(LptWriterTest, AFailedFifoJobDeliversWhatTheReaderReadAndWithdrawsTheRest) {
  const struct {
    const char* how;
    bool cancel;
    int err;
  } cases[] = {{"time-out", false, ETIMEDOUT}, {"cancel", true, ECANCELED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    SetDeviceTimeout(c.cancel ? 60s : 2s);
    const fs::path path = MakeFifo();
    TUniqueFd reader(OpenReader(path));
    ASSERT_GE(reader.Get(), 0);
    TCancel cancel;
    TLptWriter writer(&cancel);
    writer.Open(path.string());
    std::vector<std::size_t> ends;
    std::string given;
    int err = 0;
    std::thread job([&] {
      err = ErrnoOf([&] {
        WriteEntries(writer, 1 << 20, given, ends);
        writer.Close();
      });
    });
    WaitUntilFull(reader.Get(), 60'000);
    std::string read(10'000, '\0');
    EXPECT_EQ(::read(reader.Get(), read.data(), read.size()), 10'000);
    if (c.cancel) {
      std::this_thread::sleep_for(100ms);
      cancel.Cancel();
    }
    job.join();
    EXPECT_EQ(err, c.err);
    EXPECT_FALSE(writer.IsOpen());
    const TLptWriter::TDelivery d = writer.Delivered();
    EXPECT_EQ(d.bytes, 10'000u);
    EXPECT_EQ(d.entries, std::upper_bound(ends.begin(), ends.end(), 10'000u) - ends.begin());
    EXPECT_EQ(d.bytes + d.unsent, ends.back());  // every byte given, the entry cut included
    EXPECT_TRUE(given.compare(0, read.size(), read) == 0);
    EXPECT_EQ(Queued(reader.Get()), 0) << "bytes of the failed job were left for the reader";
    reader.Reset();
    fs::remove(path);
  }
}

// Requests the writer adds are not the job's bytes; a job that closes delivered all of its own.
TEST_F(LptWriterTest, AClosedJobDeliveredEveryEntry) {
  const fs::path path = dir_ / "out.prn";
  TLptWriter writer;
  writer.Open(path.string());
  std::vector<std::size_t> ends;
  std::string given;
  WriteEntries(writer, 3 << 20, given, ends);
  writer.Write("tail, no entry");
  writer.AskAtClose("\x10\x04\x01");  // a file is asked nothing
  writer.Close();
  const TLptWriter::TDelivery d = writer.Delivered();
  EXPECT_EQ(d.entries, static_cast<std::int64_t>(ends.size()));
  EXPECT_EQ(d.bytes, given.size() + 14);
  EXPECT_EQ(d.unsent, 0u);
  EXPECT_EQ(fs::file_size(path), given.size() + 14);
}

// Restores the process's SIGPIPE disposition, which the test sets to the default (terminate)
// so that a SIGPIPE leaking out of the writer would end the test run.
class TDefaultSigpipe {
 public:
  TDefaultSigpipe() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, &old_);
  }
  ~TDefaultSigpipe() { ::sigaction(SIGPIPE, &old_, nullptr); }
  TDefaultSigpipe(const TDefaultSigpipe&) = delete;
  TDefaultSigpipe& operator=(const TDefaultSigpipe&) = delete;

 private:
  struct sigaction old_ {};
};

TEST_F(LptWriterTest, FifoReaderClosingMidWriteGivesAnErrorNotSigpipe) {
  TDefaultSigpipe defaultAction;
  const fs::path path = MakeFifo();
  TUniqueFd reader(OpenReader(path));
  ASSERT_GE(reader.Get(), 0);

  TLptWriter writer;
  writer.Open(path.string());
  std::thread quitter([&] {
    WaitUntilFull(reader.Get());
    char chunk[4096];
    [[maybe_unused]] const ssize_t n = ::read(reader.Get(), chunk, sizeof chunk);
    reader.Reset();
  });
  EXPECT_EQ(ErrnoOf([&] { writer.Write(Pattern(4 << 20)); }), EPIPE);
  quitter.join();
  EXPECT_FALSE(writer.IsOpen());

  // Still alive; and the writer left this thread's mask and the process's action as they were.
  sigset_t mask, pending;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &mask), 0);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

}  // namespace
