// The token text rule and GitHub's check of a token.

#include "kovra/github/token_check.hpp"

#include "kovra/base/sha256.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/github/failures.hpp"

namespace kovra::github::account {
namespace {

constexpr std::size_t kMaxJsonBytes = std::size_t{1} << 20;

std::string_view trim_scope(std::string_view item) {
  while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
  while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
  return item;
}

Error check_failure(const client::http::Response& answer) {
  switch (answer.status()) {
    case 401:
      return Error::coded(kTokenInvalid);
    case 403: {
      const auto remaining = answer.header("x-ratelimit-remaining");
      return remaining && *remaining == "0" ? Error::coded(kRateLimited) : Error::coded(kTokenInvalid);
    }
    case 429:
      return Error::coded(kRateLimited);
    default:
      return unreachable();
  }
}

}  // namespace

Result<crypto::SecretBuffer> token_text_check(std::string_view text) {
  const auto trimmed = unicode::trim(text);
  if (trimmed.size() < 20 || trimmed.size() > 255) return Error::coded(kTokenInvalid);
  for (const char c : trimmed) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 33 || byte > 126) return Error::coded(kTokenInvalid);
  }
  return crypto::SecretBuffer(trimmed);
}

bool scopes_are_broad(std::optional<std::string_view> scopes) {
  if (!scopes) return false;
  for (const char c : *scopes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  std::string_view rest = *scopes;
  for (;;) {
    const auto comma = rest.find(',');
    const auto item = trim_scope(rest.substr(0, comma));
    if (item == "repo" || item == "public_repo" || item == "delete_repo" || item == "workflow" ||
        item.starts_with("write:") || item.starts_with("admin:")) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

async::Task<Result<TokenCheck>> check_token(std::shared_ptr<GithubState> state, client::Token token) {
  const std::string digest = sha256_hex(token->view());
  if (auto hit = state->cached(digest)) co_return std::move(*hit);
  KOVRA_CO_TRY(auto client, state->client());
  const std::string url = std::string(client->endpoints.api) + "/user";
  auto sending = client::send(client, url, token, std::string(client::kJsonAccept));
  auto answer = co_await std::move(sending);
  if (!answer) co_return answer.error();
  if (answer->status() != 200) {
    auto failure = check_failure(*answer);
    answer->close();
    co_return failure;
  }
  const bool broad = scopes_are_broad(answer->header("x-oauth-scopes"));
  auto reading = answer->read_rest(kMaxJsonBytes, {});
  auto body = co_await std::move(reading);
  if (!body) co_return unreachable(body.error());
  auto parsed = json::parse(*body);
  if (!parsed) co_return unreachable();
  const auto* object = parsed->if_object();
  const auto* login = object == nullptr ? nullptr : object->if_contains("login");
  if (login == nullptr || !login->is_string() || login->get_string().empty() || login->get_string().size() > 39) {
    co_return Error::coded(kTokenInvalid);
  }
  TokenCheck check{json::Value(login->get_string()), broad};
  state->remember(digest, check);
  co_return check;
}

}  // namespace kovra::github::account
