// Process groups on Linux: the group of each process is the fifth field of /proc/<pid>/stat.

#include "kovra/platform/process_group.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/fd.hpp"

namespace kovra::platform {
namespace {

// Finds the members of a process group by walking /proc: group_members takes each entry with a
// numeric name, reads its stat file, splits the fields after the command name and compares the
// group. Processes may end during the walk, so an entry that cannot be read or parsed is skipped,
// and only a failure to open /proc is an error.
std::optional<std::string> read_small_file(const char* path) {
  Fd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  auto text = fd::read_up_to(file.get(), 64 * 1024);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The whole text must be digits, which is what sets process folders apart from entries such as
// "self".
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// The fields of /proc/<pid>/stat that follow the command name, which may hold any byte.
std::optional<std::vector<std::string_view>> stat_fields(std::string_view text) {
  // Searched from the end, since the name may itself hold a ")".
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::size_t at = close + 1;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
    const auto end = text.find_first_of(" \n", at);
    const auto stop = end == std::string_view::npos ? text.size() : end;
    if (stop > at) fields.push_back(text.substr(at, stop - at));
    at = stop;
  }
  return fields;
}

}  // namespace

Result<std::vector<pid_t>> group_members(pid_t group, std::size_t limit) {
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
  if (!proc) return fd::os_error(errno);
  std::vector<pid_t> out;
  while (const dirent* entry = ::readdir(proc.get())) {
    auto pid = number(entry->d_name);
    if (!pid || *pid == 0) continue;
    const std::string path = "/proc/" + std::string(entry->d_name) + "/stat";
    auto text = read_small_file(path.c_str());
    if (!text) continue;
    auto fields = stat_fields(*text);
    if (!fields || fields->size() < 3) continue;
    // Counted after the name: "42 (sh) S 1 40" gives S, 1 and 40, so index 2 is the group, 40.
    const auto pgrp = number((*fields)[2]);
    if (!pgrp || static_cast<pid_t>(*pgrp) != group) continue;
    out.push_back(static_cast<pid_t>(*pid));
    // A list that has reached `limit` may leave out further members.
    if (out.size() >= limit) break;
  }
  return out;
}

}  // namespace kovra::platform
