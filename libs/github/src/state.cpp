// The process's GitHub state.

#include "kovra/github/state.hpp"

#include <cstdlib>

namespace kovra::github {

ProgramSearch ProgramSearch::process() {
  ProgramSearch search;
  search.path = []() -> std::optional<std::string> {
    const char* value = std::getenv("PATH");
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return search;
}

GithubState::GithubState(std::string version, std::shared_ptr<const async::Clock> clock, async::Executor blocking)
    : version_(std::move(version)), clock_(std::move(clock)), blocking_(std::move(blocking)) {}

Result<std::shared_ptr<const client::Client>> GithubState::client() {
  {
    std::lock_guard guard(lock_);
    if (client_) return client_;
  }
  // Built outside the lock; when two tasks race, the first one stored is kept.
  KOVRA_TRY(auto built, client::make_client(version_, client_timeout));
  auto made = std::make_shared<const client::Client>(std::move(built));
  std::lock_guard guard(lock_);
  if (!client_) client_ = std::move(made);
  return client_;
}

void GithubState::use_client(client::Client client) {
  std::lock_guard guard(lock_);
  client_ = std::make_shared<const client::Client>(std::move(client));
}

std::optional<TokenCheck> GithubState::cached(const std::string& digest) const {
  std::lock_guard guard(lock_);
  const auto found = checks_.find(digest);
  if (found == checks_.end()) return std::nullopt;
  // An instant later than now (a clock step) counts as fresh.
  if (std::chrono::steady_clock::now() - found->second.at >= kCheckFresh) return std::nullopt;
  return found->second.check;
}

void GithubState::remember(const std::string& digest, TokenCheck check) {
  std::lock_guard guard(lock_);
  checks_[digest] = Entry{std::move(check), std::chrono::steady_clock::now()};
}

}  // namespace kovra::github
