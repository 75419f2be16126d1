// A Studio connection's outside request: checked, built with its key, sent over HTTPS to a
// loopback service of the tests and read back with the key hidden; and hiding a key over an 8 MiB
// answer that echoes it now and then.

#include <benchmark/benchmark.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/studio_connections/fetch_send.hpp"
#include "kovra/studio_connections/hide_secret.hpp"
#include "support/github_peer.hpp"

namespace bench_studio_connections {
namespace {

using namespace kovra;
namespace conn = studio_connections;

// The round trip sets up one peer and one client, then repeats check_request, build_request and
// perform_fetch, with block_on driving the last to its end. The other benchmark calls hide_secret
// alone on a body held in memory. Both use this key, whose space and ampersand make its
// URL-encoded spelling differ from the raw one.
const std::string kKey = "bench key&1";

void BM_FetchRoundTrip(benchmark::State& state) {
  testing::HttpsPeer peer({"api.bench.example"});
  testing::HttpsRoute echo;
  // The key ends the body so that there is something to hide: for 1024 the peer sends 1035 bytes,
  // while the throughput below counts 1024.
  echo.body = std::string(static_cast<std::size_t>(state.range(0)), 'a') + kKey;
  peer.route("/echo", echo, "api.bench.example");
  auto connection = conn::ConnectionDecl::from_json_text(
      R"({"kind":"api_key","key":"b","title":{"en":"B"},"hosts":["api.bench.example"],)"
      R"("inject":{"header":{"name":"X-Api-Key"}}})");
  auto client = conn::new_http_client("bench");
  if (!connection || !client || !peer.ready()) {
    state.SkipWithError("setup failed");
    return;
  }
  auto seamed = std::make_shared<conn::HttpClient>(**client);
  // The URL keeps the declared host and port 443, and only the connection is redirected to the
  // peer's loopback port, so the host still matches the connection's list.
  seamed->connect_to = {"api.bench.example:443:127.0.0.1:" + std::to_string(peer.port())};
  seamed->ca_file = peer.ca_file().string();
  conn::FetchRequest request;
  request.connection = "b";
  request.url = "https://api.bench.example/echo";
  async::Runtime runtime;
  for (auto _ : state) {
    auto checked = conn::check_request(*connection, request);
    auto built = conn::build_request(*seamed, *connection, *checked, kKey);
    if (!built) {
      state.SkipWithError(built.error().message.c_str());
      break;
    }
    // The built request is moved away here, which is why each iteration builds a new one.
    auto answered = runtime.block_on(conn::perform_fetch(std::move(*built), {kKey}, async::CancellationToken()));
    if (!answered) {
      state.SkipWithError(answered.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(answered);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FetchRoundTrip)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HideSecret8MiB(benchmark::State& state) {
  std::string body;
  // Each piece is 4027 bytes and holds the key twice, raw and form-encoded. The loop stops after
  // 2083 pieces, at 8,388,241 bytes, so the body stays within this reservation.
  body.reserve(std::size_t{8} << 20);
  while (body.size() + 4096 < (std::size_t{8} << 20)) body += std::string(4000, 'x') + kKey + "&q=bench+key%261";
  for (auto _ : state) benchmark::DoNotOptimize(conn::hide_secret(body, kKey));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_HideSecret8MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_studio_connections
