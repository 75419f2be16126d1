// The attachments of one message as this host imports them from the relay: 20 files of 2.5 MiB
// (50 MiB, the whole batch a message may carry), each fetched, checked, staged through a private
// temporary file and reported imported, one after another over loopback.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/host_contract/remote_link.hpp"
#include "kovra/runtime/remote_host/attachment_import.hpp"
#include "kovra/runtime/remote_host/remote_host.hpp"
#include "support/test_relay.hpp"

namespace bench_remote_attachments {
namespace {

namespace json = kovra::json;
namespace remote_host = kovra::runtime::remote_host;
using kovra::testing::RelayAttachment;
using kovra::testing::RelayIdentity;
using kovra::testing::TestRelay;

// Sorts its own copy, so the caller's samples keep their order. The index is cut down to a whole
// number: with ten samples p = 0.5 gives 4.5, the fifth smallest, and p = 0.99 gives 8.91, the
// ninth, not the slowest. `p` must lie between 0 and 1.
double import_percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

void BM_ImportTwentyFiles(benchmark::State& state) {
  constexpr std::size_t kFiles = 20;
  // Twenty of these make 52,428,800 bytes, exactly 50 MiB. The rate reported below has that 50
  // written out, so a change to the size or the count must change it too.
  constexpr std::size_t kBytes = 2621440;  // 2.5 MiB
  TestRelay relay;
  kovra::bench::check(relay.ready(), "relay");
  kovra::async::Runtime runtime({.threads = 2});
  kovra::bench::Folder scope;
  const auto identity = RelayIdentity::generate();
  auto host = remote_host::RemoteHost::make(runtime.executor(), runtime.clock());
  host->start({}, scope.path().string());
  auto link = kovra::runtime::host_contract::RemoteLink::from_value(
      json::Object{{"endpoint", relay.endpoint()}, {"token", relay.token()}, {"socket_url", relay.ws_url()},
                   {"base", "https://relay.example/"}, {"name", "bench"}, {"platform", "linux"},
                   {"identity", identity.to_json()}});
  kovra::bench::check(link.has_value() && host->link(std::move(*link)).has_value(), "link");

  json::Array ids;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string id = kovra::uuid::v4();
    // Files are filled with 'a' to 't', so each has its own content and its own hash.
    std::string content(kBytes, static_cast<char>('a' + i));
    // The hash is taken here, before `content` is moved into the relay below. `host_id` names the
    // same identity that the link was made with.
    json::Object record{{"id", id},        {"name", "part-" + std::to_string(i) + ".bin"},
                        {"size", kBytes},  {"sha256", kovra::sha256_hex(content)},
                        {"mime", "application/octet-stream"}, {"status", "ready"},
                        {"host_id", identity.id}};
    relay.put_attachment(RelayAttachment{id, json::Value(std::move(record)), std::move(content)});
    ids.push_back(json::Value(id));
  }

  std::vector<double> millis;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    // Every pass asks for the same twenty ids; `ids` is copied because the next pass needs it
    // again.
    auto imported = runtime.block_on(remote_host::import_attachments(host, json::Value(ids)));
    kovra::bench::check(imported.has_value() && imported->as_array().size() == kFiles, "import");
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  }
  const double p50 = import_percentile(millis, 0.5);
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = import_percentile(millis, 0.99);
  // The median is in milliseconds: 500 ms gives 50 / 0.5 = 100 MiB/s. The test keeps a zero median
  // from being divided by.
  state.counters["MiB_per_s"] = p50 > 0 ? 50.0 / (p50 / 1000.0) : 0;
  // The peak is that of the whole process since its start, the loopback relay and any benchmark
  // run earlier included. Linux gives it in KiB, hence the division by 1024.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // Ended while the runtime whose executor and clock it was given still exists.
  host->end();
}
// The transfer runs on other threads and waits on sockets, so this thread's CPU time would say
// little; wall time is reported.
BENCHMARK(BM_ImportTwentyFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kovra::bench::sized(10, 1));

}  // namespace
}  // namespace bench_remote_attachments
