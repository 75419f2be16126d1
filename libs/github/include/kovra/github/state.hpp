#pragma once
// What one process keeps of GitHub access: the client (built on first use) and the token-check
// cache. The cache is keyed by the SHA-256 of a token, never the token itself; an entry answers
// for 600 seconds and is replaced by the next successful check of the same token.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/programs.hpp"
#include "kovra/base/result.hpp"
#include "kovra/github/client.hpp"

namespace kovra::github {

inline constexpr std::chrono::seconds kCheckFresh{600};
inline constexpr std::chrono::milliseconds kHelperTimeout{10000};

// What GitHub said about a token: whose it is and whether its scopes reach beyond reading.
struct TokenCheck {
  json::Value login;
  bool broad = false;
};

// How the machine's programs are looked up: the PATH value (read at every search) and the
// folders searched after it.
struct ProgramSearch {
  std::function<std::optional<std::string>()> path;
  std::vector<std::string> fallback = programs::system_folders();

  static ProgramSearch process();
};

class GithubState {
 public:
  GithubState(std::string version, std::shared_ptr<const async::Clock> clock, async::Executor blocking);

  // The shared client, built on first use.
  Result<std::shared_ptr<const client::Client>> client();
  // A client chosen by the caller instead (tests pointing at their own server).
  void use_client(client::Client client);

  std::optional<TokenCheck> cached(const std::string& digest) const;
  void remember(const std::string& digest, TokenCheck check);

  const std::shared_ptr<const async::Clock>& clock() const { return clock_; }
  const async::Executor& blocking() const { return blocking_; }

  ProgramSearch programs = ProgramSearch::process();
  std::chrono::milliseconds helper_timeout = kHelperTimeout;
  std::chrono::milliseconds client_timeout = client::kTimeout;

 private:
  struct Entry {
    TokenCheck check;
    std::chrono::steady_clock::time_point at;
  };

  const std::string version_;
  const std::shared_ptr<const async::Clock> clock_;
  const async::Executor blocking_;
  mutable std::mutex lock_;
  std::shared_ptr<const client::Client> client_;
  std::map<std::string, Entry> checks_;
};

}  // namespace kovra::github
