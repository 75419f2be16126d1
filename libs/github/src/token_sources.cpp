// The token sources, in their order: the saved token, `gh`, then git's credential helpers.

#include "kovra/base/unicode.hpp"
#include "kovra/github/account.hpp"
#include "kovra/github/failures.hpp"
#include "kovra/github/programs.hpp"

namespace kovra::github::account {
namespace {

client::Token shared(crypto::SecretBuffer token) {
  return std::make_shared<const crypto::SecretBuffer>(std::move(token));
}

// The first "password=" line of a credential answer decides; a CR before the LF is no part of it.
std::optional<crypto::SecretBuffer> credential_password(std::string_view answer) {
  while (!answer.empty()) {
    const auto end = answer.find('\n');
    std::string_view line = answer.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("password=")) {
      auto checked = token_text_check(line.substr(9));
      if (!checked) return std::nullopt;
      return std::move(*checked);
    }
    if (end == std::string_view::npos) break;
    answer.remove_prefix(end + 1);
  }
  return std::nullopt;
}

async::Task<std::optional<ResolvedToken>> from_gh(std::shared_ptr<GithubState> state) {
  using Found = std::optional<ResolvedToken>;
  const auto program = find_program(state->programs, "gh");
  if (!program) co_return Found();
  auto running = run_helper(state->clock(), *program,
                            {"auth", "token", "--hostname", std::string(kEndpoints.web_host)}, std::nullopt,
                            state->helper_timeout);
  auto output = co_await std::move(running);
  if (!output || !unicode::is_valid_utf8(output->view())) co_return Found();
  auto checked = token_text_check(output->view());
  if (!checked) co_return Found();
  co_return ResolvedToken{shared(std::move(*checked)), Source::gh};
}

async::Task<std::optional<ResolvedToken>> from_git(std::shared_ptr<GithubState> state) {
  using Found = std::optional<ResolvedToken>;
  const auto program = find_program(state->programs, "git");
  if (!program) co_return Found();
  std::string query = "protocol=https\nhost=" + std::string(kEndpoints.web_host) + "\n\n";
  auto running = run_helper(state->clock(), *program, {"credential", "fill"}, std::move(query), state->helper_timeout);
  auto output = co_await std::move(running);
  if (!output || !unicode::is_valid_utf8(output->view())) co_return Found();
  auto password = credential_password(output->view());
  if (!password) co_return Found();
  co_return ResolvedToken{shared(std::move(*password)), Source::git};
}

}  // namespace

std::string_view name(Source source) {
  switch (source) {
    case Source::token:
      return "token";
    case Source::gh:
      return "gh";
    case Source::git:
      return "git";
  }
  return "token";
}

std::optional<std::string_view> saved_token(const json::Value& record) {
  const auto* object = record.if_object();
  const auto* token = object == nullptr ? nullptr : object->if_contains("token");
  if (token == nullptr || !token->is_string() || token->get_string().empty()) return std::nullopt;
  return std::string_view(token->get_string());
}

bool machine_allowed(const json::Value& record) {
  const auto* object = record.if_object();
  const auto* machine = object == nullptr ? nullptr : object->if_contains("machine");
  return !(machine != nullptr && machine->is_bool() && !machine->get_bool());
}

async::Task<std::optional<ResolvedToken>> resolve_token(std::shared_ptr<GithubState> state, json::Value record) {
  using Found = std::optional<ResolvedToken>;
  if (auto saved = saved_token(record)) co_return ResolvedToken{shared(crypto::SecretBuffer(*saved)), Source::token};
  if (!machine_allowed(record)) co_return Found();
  auto asking_gh = from_gh(state);
  if (auto found = co_await std::move(asking_gh)) co_return found;
  auto asking_git = from_git(state);
  co_return co_await std::move(asking_git);
}

Error machine_invalid(const std::optional<ResolvedToken>& token, Error failure) {
  if (token && token->from_machine() && failure.code == kTokenInvalid) return Error::coded(kMachineInvalid);
  return failure;
}

}  // namespace kovra::github::account
