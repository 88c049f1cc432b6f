#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

// One line per figure, the form `make bench` promises: "name: value unit".
inline void PrintFigure(std::string_view name, double value, std::string_view unit) {
  std::printf("%.*s: %.3f %.*s\n", static_cast<int>(name.size()), name.data(), value,
              static_cast<int>(unit.size()), unit.data());
  std::fflush(stdout);
}

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  if (n == 0) return 0;
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Seconds taken by one call of fn, on the monotonic clock.
template <typename Fn>
double SecondsOf(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The baseline of the batch figures: seconds taken by one write() of prepared bytes to a new or
// emptied file; opening and closing stay outside the clock.
inline double RawWriteSeconds(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  ssize_t written = 0;
  const double seconds = SecondsOf([&] { written = ::write(fd, bytes.data(), bytes.size()); });
  const int err = written < 0 ? errno : EIO;
  if (written != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "write " + path);
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close " + path);
  return seconds;
}

// A size from /proc/PID/status in MB: `field` "VmRSS:" (now) or "VmHWM:" (the peak); 0 when the
// process is gone.
inline double ProcessMb(pid_t pid, const char* field = "VmRSS:") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024;
  return 0;
}

// Nanoseconds on a CPU, all threads of the process.
inline double ProcessCpuNs(pid_t pid) {
  double total = 0;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream stat(task.path() / "schedstat");
    double ns = 0;
    if (stat >> ns) total += ns;
  }
  return total;
}
