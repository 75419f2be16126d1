// Finding a program by its bare name: which PATH entries count, which files are programs, and
// that a planted program in the working folder is never found nor run.

#include "kovra/base/programs.hpp"

#include <signal.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>

#include "kovra/base/async/owned_child.hpp"

namespace kovra::programs {
namespace {

namespace fs = std::filesystem;

class Folder {
 public:
  Folder() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("kovra-programs-test-" + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_program(const fs::path& path, const std::string& body, mode_t mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << body;
  ::chmod(path.c_str(), mode);
}

TEST(FindProgram, TakesOnlyExecutableFilesFromAbsoluteFoldersInOrder) {
  Folder folder;
  const auto& base = folder.path();
  const auto marker = base / "ran";
  const std::string planted = "#!/bin/sh\ntouch '" + marker.string() + "'\n";
  for (const char* where : {"work", "first", "second", "fallback"}) write_program(base / where / "gh", planted, 0755);
  write_program(base / "plain" / "gh", planted, 0644);
  fs::create_directories(base / "folder" / "gh");
  fs::create_directories(base / "links");
  fs::create_symlink(base / "second" / "gh", base / "links" / "gh");
  fs::create_directories(base / "dangling");
  fs::create_symlink(base / "nowhere", base / "dangling" / "gh");

  const std::string first = (base / "first").string();
  const std::string second = (base / "second").string();
  const std::string fallback = (base / "fallback").string();
  struct Case {
    std::string name;
    std::optional<std::string> path;
    std::string program;
    std::vector<std::string> folders;
    std::optional<std::string> found;
  } cases[] = {
      {"the first absolute folder wins", first + ":" + second, "gh", {}, first + "/gh"},
      {"in PATH's order", second + ":" + first, "gh", {}, second + "/gh"},
      {"an empty entry is not the working folder", ":" + second, "gh", {}, second + "/gh"},
      {"a trailing empty entry neither", second + ":", "gh", {}, second + "/gh"},
      {"a lone empty entry finds nothing", ":", "gh", {}, std::nullopt},
      {"\".\" is skipped", ".:" + second, "gh", {}, second + "/gh"},
      {"relative entries are skipped", "../work:./:gh", "gh", {}, std::nullopt},
      {"a folder named like the program is none", (base / "folder").string() + ":" + second, "gh", {}, second + "/gh"},
      {"a file that cannot be executed is none", (base / "plain").string() + ":" + second, "gh", {}, second + "/gh"},
      {"a link to a program is found as the link", (base / "links").string(), "gh", {},
       (base / "links" / "gh").string()},
      {"a dangling link is none", (base / "dangling").string(), "gh", {}, std::nullopt},
      {"a trailing slash on a folder", first + "/", "gh", {}, first + "/gh"},
      {"the folders come after PATH", "", "gh", {fallback}, fallback + "/gh"},
      {"PATH comes before the folders", second, "gh", {fallback}, second + "/gh"},
      {"an unset PATH leaves the folders", std::nullopt, "gh", {fallback}, fallback + "/gh"},
      {"a relative folder is skipped too", std::nullopt, "gh", {"work"}, std::nullopt},
      {"a name with a slash is a path, not looked up", first, "work/gh", {}, std::nullopt},
      {"a name beginning with ./ neither", first, "./gh", {}, std::nullopt},
      {"an absolute path neither", first, first + "/gh", {}, std::nullopt},
      {"an empty name", first, "", {}, std::nullopt},
      {"\"..\"", first, "..", {}, std::nullopt},
  };
  // The working folder holds a planted program; nothing may find or run it.
  const auto before = fs::current_path();
  fs::current_path(base / "work");
  for (const auto& c : cases) {
    const auto found = find_program(c.program, c.path, c.folders);
    EXPECT_EQ(found ? std::optional<std::string>(found->string()) : std::nullopt, c.found) << c.name;
    if (found) {
      EXPECT_TRUE(found->is_absolute()) << c.name;
    }
  }
  fs::current_path(before);
  EXPECT_FALSE(fs::exists(marker)) << "a program ran while searching";

  // Debian keeps its programs in /usr/bin: without PATH the system's folders find them.
  EXPECT_EQ(system_folders(), (std::vector<std::string>{"/usr/local/bin", "/usr/bin", "/bin"}));
  EXPECT_TRUE(find_program("sh", std::nullopt));
}

// A child run on the calling thread to its end: its input written as it reads it, its output handed
// over piece by piece, and each way it can end. A child that answers without reading its input
// holds nothing up (the write meets a closed pipe, which ends no process); one that outlives its
// deadline or writes past the cap is ended with its group.
TEST(OwnedChildHere, RunsAChildToEachOfItsEnds) {
  using async::ChildEnd;
  using Clock = std::chrono::steady_clock;
  struct Case {
    std::string script;
    std::string input;
    std::uint64_t cap;
    std::chrono::milliseconds deadline;
    ChildEnd end;
    std::string output;  // what was handed over, when checked
  };
  const std::string megabyte(std::size_t{1} << 20, 'x');
  const Case cases[] = {
      {"cat", "one\ntwo\n", 1000, std::chrono::seconds(60), ChildEnd::exited, "one\ntwo\n"},
      {"head -c 3; echo; echo done", megabyte, 1000, std::chrono::seconds(60), ChildEnd::exited, "xxx\ndone\n"},
      {"exec yes", "", 1000, std::chrono::seconds(60), ChildEnd::over_limit, ""},
      {"exec sleep 60", "", 1000, std::chrono::milliseconds(200), ChildEnd::timed_out, ""},
      // Its output ended, it did not exit.
      {"exec >&-; exec sleep 60", "", 1000, std::chrono::milliseconds(200), ChildEnd::timed_out, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    async::ChildCommand command;
    command.program = "/bin/sh";
    command.name = "sh";
    command.arguments = {"-c", c.script};
    command.input = c.input;
    command.max_output = c.cap;
    std::string output;
    const auto ended = async::run_owned_child_here(std::move(command), Clock::now() + c.deadline,
                                                   [&](std::string_view bytes) { output.append(bytes); });
    EXPECT_EQ(ended.end, c.end);
    if (c.end == ChildEnd::exited) {
      EXPECT_EQ(output, c.output);
      EXPECT_TRUE(async::succeeded(ended));
    } else {
      // The child was reaped: its pid names no process of ours.
      EXPECT_TRUE(WIFSIGNALED(ended.status)) << ended.status;
    }
    if (c.end == ChildEnd::over_limit) {
      EXPECT_EQ(output.size(), 1001u);
    }
  }
  async::ChildCommand missing;
  missing.program = "/nonexistent/program";
  const auto refused = async::run_owned_child_here(std::move(missing), Clock::now() + std::chrono::seconds(5),
                                                   [](std::string_view) {});
  EXPECT_EQ(refused.end, ChildEnd::start_failed);
  EXPECT_TRUE(refused.error.has_value());
}

}  // namespace
}  // namespace kovra::programs
