#pragma once
// Whether a process still runs, as the kernel's process table tells it: a zombie has ended.

#include <sys/types.h>

#include <fstream>
#include <string>

namespace kovra::testing {

inline bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace kovra::testing
