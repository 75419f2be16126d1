/*
 * Gives a test its own temporary folder and a GithubState whose client talks to the loopback peer
 * instead of GitHub. state_for makes a client, takes the connection mapping and the certificate
 * file from the peer, and then moves the client into the state, from which the tests fetch it
 * again. The file helpers and the shell runner serve to build fixtures and scripts inside such a
 * folder.
 */
#pragma once
// What the GitHub tests share: an async runtime, a GithubState pointed at the loopback GitHub,
// temporary folders and small file helpers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "kovra/base/async/runtime.hpp"
#include "kovra/github/state.hpp"
#include "support/github_peer.hpp"

namespace kovra::github::testing {

class Folder {
 public:
  Folder() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("kovra-github-test-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~Folder() {
    // A destructor must not throw, so a failed removal is passed over.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view bytes, bool executable = false) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  if (executable) ::chmod(path.c_str(), 0755);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// For use in shell commands; the path itself must not contain a single quote.
inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// A state whose client reaches `peer` and whose program search sees only `path`.
inline std::shared_ptr<GithubState> state_for(async::Runtime& runtime, const kovra::testing::GithubPeer& peer,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  auto state = std::make_shared<GithubState>("9.9.9", runtime.clock(), runtime.blocking_executor());
  client::Client client = *client::make_client("9.9.9", timeout);
  client.connect_to = {};
  // evil.test is mapped as well, so a request wrongly sent there would show up in the peer's log.
  std::string mapping = peer.connect_to({"evil.test"});
  std::string_view rest = mapping;
  // Splits at the commas: `a,b` gives the entries `a` and `b`, and an empty mapping gives none.
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    client.connect_to.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  client.ca_file = peer.ca_file().string();
  state->use_client(std::move(client));
  return state;
}

}  // namespace kovra::github::testing
