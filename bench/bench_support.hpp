#pragma once
// What the benchmarks share: the key they encrypt with, the quick sizes of the test command, a
// check that stops a run whose set-up failed, a temporary folder removed with everything in it,
// the request ids of runs, and the CPU a started program has taken.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace kovra::bench {

// A fixed database key: the benchmarks measure the cipher, not key handling.
inline constexpr std::string_view kKey = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// The test command runs every benchmark to keep it working, not to take its figures, in its
// sanitized test tree: it sets KOVRA_BENCH_QUICK, the heaviest workloads shrink to a size that
// still goes through every step, and a budget sized for the optimised program is given room. A
// figure worth quoting comes from a release tree without it.
inline bool quick() { return ::getenv("KOVRA_BENCH_QUICK") != nullptr; }
template <class T>
T sized(T full, T when_quick) {
  return quick() ? when_quick : full;
}

// How long a benchmark waits for the next line of a program it drives: in the test command's short
// runs a sanitized program on a loaded two-core machine can stay silent far longer than the
// optimised one, though nothing is lost.
inline std::chrono::milliseconds line_wait() {
  return sized<std::chrono::milliseconds>(std::chrono::seconds(30), std::chrono::minutes(2));
}

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// The n-th request id of a benchmark's runs: a UUID the wire accepts, the same in every run.
inline std::string request_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// The fields of a stat file of /proc after the name, from stat(5)'s third (state) on.
inline std::vector<std::string> stat_fields(const std::filesystem::path& path) {
  std::ifstream stat(path);
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::string field;
  for (std::size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(std::move(field));
      field.clear();
    } else {
      field += text[i];
    }
  }
  return fields;
}

// User and system CPU seconds in a stat file of /proc: a process's, all of its threads, or one
// thread's (task/<tid>/stat).
inline double stat_cpu_seconds(const std::filesystem::path& path) {
  const auto fields = stat_fields(path);
  // utime and stime are stat(5)'s 14th and 15th.
  if (fields.size() < 13) return 0;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
}

// The minor page faults a process has taken, all of its threads (stat(5)'s 10th, minflt).
inline double minor_faults(int pid) {
  const auto fields = stat_fields("/proc/" + std::to_string(pid) + "/stat");
  return fields.size() < 8 ? 0 : std::stod(fields[7]);
}

// User and system CPU seconds of a process, all of its threads.
inline double cpu_seconds(int pid) { return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat"); }

// The CPU milliseconds the live threads of a process have run, to the nanosecond the scheduler
// counts (task/<tid>/schedstat): a turn takes a few clock ticks, which the stat files round to.
inline double cpu_ms(int pid) {
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::error_code failed;
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks, failed)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double ran_ns = 0;
    if (schedstat >> ran_ns) total += ran_ns / 1e6;
  }
  return total;
}

// Waits a whole second at a time until one passes in which the process took no CPU tick, or
// `patience` is over; answers whether it fell quiet.
inline bool wait_quiet(int pid, std::chrono::steady_clock::duration patience) {
  const auto since = std::chrono::steady_clock::now();
  double before = cpu_seconds(pid);
  while (std::chrono::steady_clock::now() - since < patience) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double after = cpu_seconds(pid);
    if (after == before) return true;
    before = after;
  }
  return false;
}

class Folder {
 public:
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kovra-bench-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace kovra::bench
