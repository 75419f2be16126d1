// OAuth for streamable-HTTP MCP servers against the loopback OAuth server of the tests: the time
// from the start of a connect with stored tokens to the catalogued tool list (discovery of the
// protected resource and its authorization server, then the handshake and the listing with the
// bearer), and one token refresh (the store's lock, the refresh grant and the save).

#include <boost/url/parse.hpp>

#include <benchmark/benchmark.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/tools_mcp/connection.hpp"
#include "support/oauth_peer.hpp"

namespace bench_mcp_oauth {
namespace {

namespace mcp = kovra::tools_mcp;
namespace oauth = kovra::tools_mcp::oauth;
namespace json = kovra::json;
namespace async = kovra::async;
using kovra::Result;

// The vault of one connection, in memory: the benchmark measures the OAuth client, not the vault.
class MemoryStore final : public oauth::CredentialStore {
 public:
  async::Task<Result<std::optional<oauth::CredentialRecord>>> load() override { co_return record; }
  async::Task<Result<void>> save(oauth::CredentialRecord r) override {
    record = std::move(r);
    co_return kovra::ok();
  }
  async::Task<Result<void>> clear() override {
    record.reset();
    co_return kovra::ok();
  }
  async::Task<async::AsyncMutex::Guard> lock() override { co_return co_await mutex.hold(); }
  async::Task<Result<void>> refresh_rejected(const oauth::CredentialRecord&) override { co_return kovra::ok(); }
  std::optional<oauth::CredentialRecord> record;
  async::AsyncMutex mutex;
};

std::string param(const boost::urls::url_view& url, std::string_view name) {
  for (const auto& p : url.params()) {
    if (p.key == name) return std::string(p.value);
  }
  return {};
}

// A whole sign-in without a browser: registration, the authorization URL, the server's redirect
// and the code exchange. Leaves the tokens in `store`.
bool sign_in(async::Runtime& runtime, const kovra::testing::OAuthPeer& peer, std::shared_ptr<MemoryStore> store) {
  const std::string endpoint = peer.base() + "/mcp";
  auto client = runtime.block_on(oauth::load_credentials(store, endpoint));
  if (!client) return false;
  auto url = runtime.block_on(oauth::prepare_authorization(*client, "http://127.0.0.1:9/callback", {}, std::nullopt));
  if (!url) return false;
  auto parsed = boost::urls::parse_absolute_uri(*url);
  if (!parsed) return false;
  const std::string target = std::string(parsed->encoded_path()) + "?" + std::string(parsed->encoded_query());
  const auto answer = kovra::testing::http_get(peer.port(), target);
  auto back = boost::urls::parse_absolute_uri(answer.location);
  if (!back) return false;
  auto exchanged =
      runtime.block_on((*client)->exchange(param(*back, "code"), param(*back, "state"), param(*back, "iss")));
  return exchanged.has_value() && store->record.has_value();
}

mcp::ConnectionConfig protected_server(const std::string& endpoint) {
  mcp::ConnectionConfig config;
  config.id = "6c9f3a4e-2b1d-4e8f-9a7c-5d3e1f2a4b6c";
  config.name = "Protected";
  config.transport.value = mcp::TransportConfig::StreamableHttp{endpoint};
  return config;
}

void BM_OAuthConnectToCatalog(benchmark::State& state) {
  kovra::testing::OAuthPeer peer;
  if (peer.port() <= 0) return state.SkipWithError("no OAuth test server");
  async::Runtime runtime;
  auto store = std::make_shared<MemoryStore>();
  if (!sign_in(runtime, peer, store)) return state.SkipWithError("sign-in failed");
  const std::string endpoint = peer.base() + "/mcp";
  mcp::Catalog catalog;
  catalog.set_identity("bench");
  for (auto _ : state) {
    auto client = runtime.block_on(oauth::load_credentials(store, endpoint));
    if (!client) return state.SkipWithError("discovery failed");
    auto attempt = catalog.begin_connect(protected_server(endpoint));
    if (!attempt) return state.SkipWithError("attempt refused");
    mcp::ResolvedSecrets secrets;
    secrets.oauth = true;
    secrets.authorization = std::move(*client);
    auto connected = runtime.block_on(
        mcp::connect(std::move(*attempt), std::move(secrets), {}, async::steady_clock(runtime.executor())));
    if (!connected) return state.SkipWithError("connect failed");
    auto listing = catalog.finish_connect(std::move(*connected));
    if (!listing) return state.SkipWithError("catalog refused");
    benchmark::DoNotOptimize(listing);
  }
}
BENCHMARK(BM_OAuthConnectToCatalog)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_OAuthRefresh(benchmark::State& state) {
  kovra::testing::OAuthPeer peer;
  if (peer.port() <= 0) return state.SkipWithError("no OAuth test server");
  async::Runtime runtime;
  auto store = std::make_shared<MemoryStore>();
  if (!sign_in(runtime, peer, store)) return state.SkipWithError("sign-in failed");
  auto client = runtime.block_on(oauth::load_credentials(store, peer.base() + "/mcp"));
  if (!client) return state.SkipWithError("discovery failed");
  for (auto _ : state) {
    state.PauseTiming();
    // Ten seconds of lifetime left: the next token is a refreshed one.
    auto expiring = *store->record;
    *expiring.token_received_at -= 3590;
    store->record = expiring;
    (*client)->adopt(expiring);
    state.ResumeTiming();
    auto token = runtime.block_on((*client)->access_token());
    if (!token) return state.SkipWithError("refresh failed");
  }
}
BENCHMARK(BM_OAuthRefresh)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace bench_mcp_oauth
