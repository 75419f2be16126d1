#pragma once
// Which GitHub token the runtime reads with, and the account view the desktop app shows.
//
// The account record (kept in the app's vault under "github") holds the person's saved token and
// whether the machine's own sign-in may be used. Without a saved token, and unless the record
// forbids it, the token comes from `gh auth token`, else from `git credential fill`.

#include <optional>
#include <string_view>

#include "kovra/base/async/task.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/json.hpp"
#include "kovra/github/state.hpp"
#include "kovra/github/token_check.hpp"

namespace kovra::github::account {

enum class Source { token, gh, git };
std::string_view name(Source source);

struct ResolvedToken {
  client::Token token;
  Source source = Source::token;

  bool from_machine() const { return source != Source::token; }
};

// The record's rules: a saved token is a text of at least one byte; the machine's sign-in is
// allowed unless `machine` is exactly false.
std::optional<std::string_view> saved_token(const json::Value& record);
bool machine_allowed(const json::Value& record);

// The token to use for `record`, or none. Never fails: a helper that is missing, hangs or prints
// something unusable just gives no token.
async::Task<std::optional<ResolvedToken>> resolve_token(std::shared_ptr<GithubState> state, json::Value record);

// "github_token_invalid" becomes "github_machine_invalid" when the token came from the machine.
Error machine_invalid(const std::optional<ResolvedToken>& token, Error failure);

// The account view of `record`: connected, source, login, broad, problem, machine {enabled,
// available}, in this order. Never fails.
async::Task<json::Object> status(std::shared_ptr<GithubState> state, json::Value record);

}  // namespace kovra::github::account
