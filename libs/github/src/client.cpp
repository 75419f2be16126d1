// Requests to GitHub and the redirects between them.

#include "kovra/github/client.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "kovra/agent_model/test_peers.hpp"
#include "kovra/github/failures.hpp"

namespace kovra::github::client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxVisited = 4;
constexpr std::size_t kMaxJsonBytes = std::size_t{32} << 20;

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme and host of an absolute URL, when it parses.
struct Place {
  std::string scheme;
  std::string host;
};

std::optional<Place> place_of(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->has_userinfo()) return std::nullopt;
  return Place{std::string(parsed->scheme()), std::string(parsed->encoded_host())};
}

// A Location value read against the URL it came from.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  auto from = boost::urls::parse_absolute_uri(base);
  auto reference = boost::urls::parse_uri_reference(location);
  if (!from || !reference) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*from, *reference, out)) return std::nullopt;
  return std::string(out.buffer());
}

http::Milliseconds left_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<http::Milliseconds>(deadline - Clock::now());
  return std::max(left, http::Milliseconds{1});
}

}  // namespace

Result<Client> make_client(std::string_view version, std::chrono::milliseconds timeout) {
  Client client;
  client.user_agent = "Kovra-Desktop/" + std::string(version);
  client.timeout = timeout;
  auto peers = http::test_peers();
  client.connect_to = std::move(peers.connect_to);
  client.ca_file = std::move(peers.ca_file);
  return client;
}

Result<http::Request> request(const Client& client, std::string_view url, const Token& token, std::string_view accept) {
  const auto place = place_of(url);
  if (!place || place->scheme != "https" || place->host != client.endpoints.api_host) return unreachable();
  http::Request out;
  out.method = "GET";
  out.url = std::string(url);
  out.headers = {{"User-Agent", client.user_agent},
                 {"Accept", std::string(accept)},
                 {"X-GitHub-Api-Version", std::string(kApiVersion)}};
  if (token) {
    crypto::SecretBuffer value(7 + token->size());
    std::copy_n("Bearer ", 7, reinterpret_cast<char*>(value.data()));
    std::copy_n(token->data(), token->size(), value.data() + 7);
    out.secret_headers.push_back({"Authorization", std::move(value)});
  }
  out.connect_to = client.connect_to;
  out.ca_file = client.ca_file;
  out.max_body_bytes = std::numeric_limits<std::size_t>::max();
  return out;
}

Result<void> allow_redirect(const Client& client, std::string_view next, std::size_t visited) {
  if (visited > kMaxVisited) return Error::coded(kRedirectRefused);
  const auto place = place_of(next);
  if (!place || place->scheme != "https" || !client.endpoints.allowed_host(place->host)) {
    return Error::coded(kRedirectRefused);
  }
  return ok();
}

async::Task<Result<http::Response>> send(std::shared_ptr<const Client> client, std::string url, Token token,
                                         std::string accept) {
  KOVRA_CO_TRY(auto first, request(*client, url, token, accept));
  const auto deadline = Clock::now() + client->timeout;
  http::Request next = std::move(first);
  std::size_t visited = 1;
  for (;;) {
    const auto left = left_until(deadline);
    next.header_timeout = left;
    next.idle_timeout = left;
    next.total_timeout = left;
    const std::string current = next.url;
    auto opening = http::open(std::move(next), {});
    auto opened = co_await std::move(opening);
    if (!opened) co_return unreachable(opened.error());
    if (!is_redirect(opened->status())) co_return std::move(*opened);
    const auto location = opened->header("location");
    auto target = location ? resolve_location(current, *location) : std::nullopt;
    opened->close();
    if (!target || !allow_redirect(*client, *target, visited)) co_return unreachable();
    ++visited;
    // The same request, without the token unless it goes back to the REST host.
    http::Request again;
    again.method = "GET";
    again.url = *target;
    again.headers = {{"User-Agent", client->user_agent},
                     {"Accept", accept},
                     {"X-GitHub-Api-Version", std::string(kApiVersion)}};
    if (token && place_of(*target)->host == client->endpoints.api_host) {
      KOVRA_CO_TRY(auto with_token, request(*client, *target, token, accept));
      again = std::move(with_token);
    }
    again.connect_to = client->connect_to;
    again.ca_file = client->ca_file;
    again.max_body_bytes = std::numeric_limits<std::size_t>::max();
    next = std::move(again);
  }
}

Error status_failure(const http::Response& response, bool with_token) {
  const int status = response.status();
  if (status == 429) return Error::coded(kRateLimited);
  if (status == 403) {
    const auto remaining = response.header("x-ratelimit-remaining");
    if (!with_token || (remaining && *remaining == "0")) return Error::coded(kRateLimited);
    return Error::coded(kNoAccess);
  }
  if (status == 401 && with_token) return Error::coded(kTokenInvalid);
  return unreachable();
}

async::Task<Result<std::optional<json::Value>>> get_json(std::shared_ptr<const Client> client, std::string path,
                                                         Token token) {
  using Answer = std::optional<json::Value>;
  const std::string url = std::string(client->endpoints.api) + path;
  const bool with_token = token != nullptr;
  auto sending = send(client, url, std::move(token), std::string(kJsonAccept));
  auto answer = co_await std::move(sending);
  if (!answer) co_return answer.error();
  if (answer->status() == 404) {
    answer->close();
    co_return Answer();
  }
  if (answer->status() != 200) {
    auto failure = status_failure(*answer, with_token);
    answer->close();
    co_return failure;
  }
  std::string body;
  for (;;) {
    auto reading = answer->next({});
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return unreachable(chunk.error());
    if (!*chunk) break;
    body += **chunk;
    if (body.size() > kMaxJsonBytes) co_return unreachable();
  }
  auto parsed = json::parse(body);
  if (!parsed) co_return unreachable();
  co_return Answer(std::move(*parsed));
}

}  // namespace kovra::github::client
