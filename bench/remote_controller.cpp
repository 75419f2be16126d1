// This device as a controller, through the built runtime program against the tests' loopback
// relay: a cached read with the relay up and with it failing (answered from the cache), the
// largest resource a record may name (10 MiB) transferred, checked and answered (with the
// runtime's resident size at its peak, above the idle runtime's as a multiple of the content; aim:
// at most 3), and the time from a dropped overview socket to the next connected frame (the 1500 ms
// back-off included).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "e2e/remote_desktop.hpp"
#include "e2e/run_session.hpp"
#include "kovra/base/sha256.hpp"
#include "support/fake_provider.hpp"
#include "support/test_relay.hpp"

namespace bench_remote_controller {
namespace {

namespace e2e = kovra::e2e;
namespace json = kovra::json;
using kovra::testing::FakeProvider;
using kovra::testing::RelayReply;
using kovra::testing::RelayResource;
using kovra::testing::RelayRoute;
using kovra::testing::TestRelay;
using SteadyClock = std::chrono::steady_clock;

// The resource put on the relay and the `resource.get` request both take these ids, so the two
// sides stay in agreement when one is changed here.
const std::string kHost = "0f0e0d0c-0b0a-4090-8070-605040302010";
const std::string kConversation = "11111111-2222-4333-8444-555555555555";
const std::string kResource = "eeeeeeee-eeee-4eee-8eee-000000000001";

// Sorts its own copy, so the caller's samples keep their order. The index is cut down to a whole
// number: for 20 samples at p = 0.5 it is 0.5 * 19 = 9.5, hence 9, the lower of the two middle
// samples. `p` has to lie between 0 and 1; no samples give 0.
double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

// A figure of the runtime process's status (VmHWM: its peak resident size; VmRSS: now), in MiB.
double status_mib(int pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon has to follow the name directly, so a longer field name that merely begins with
    // `field` does not match.
    if (line.rfind(field, 0) == 0 && line.size() > field.size() && line[field.size()] == ':') {
      // `stod` skips the blanks before the number and stops at the unit after it. The kernel
      // reports KiB, so 10240 becomes 10.0.
      return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
  }
  // A field that is not there and a process that has already gone both end here as 0.
  return 0;
}
double peak_rss_mib(int pid) { return status_mib(pid, "VmHWM"); }

// Starts the process's peak resident size afresh at its present size.
void reset_peak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// A linked runtime whose controller requests reach the relay.
struct Controller {
  explicit Controller(TestRelay& relay) : app(relay, provider, data.path()) {
    kovra::bench::check(app.session.ready(), "runtime");
    kovra::bench::check(app.desktop.link(relay).has_value(), "link");
  }
  // A missing reply, a reply that is no object and one without `result` all come back as nullopt,
  // so `has_value()` tells the benchmarks that the request was answered with a result.
  std::optional<json::Value> call(std::string_view action, json::Value value = json::Object{}) {
    auto reply = app.desktop.call("remote.control", json::Object{{"action", action}, {"value", std::move(value)}});
    if (!reply || !reply->is_object() || !reply->as_object().contains("result")) return std::nullopt;
    return reply->at("result");
  }
  // Runs before the members are destroyed: the program's input is closed and its exit awaited
  // while the data folder and the provider still exist.
  ~Controller() {
    app.session.program().close_input();
    (void)app.session.program().wait_exit();
  }

  // The order of these members matters: `app` is built from the two above it, so it has to come
  // last, and it is then destroyed first.
  kovra::bench::Folder data;
  FakeProvider provider;
  e2e::RelayApp app;
};

void BM_CachedRead(benchmark::State& state) {
  TestRelay relay;
  kovra::bench::check(relay.ready(), "relay");
  Controller controller(relay);
  const int reads = kovra::bench::sized(200, 20);
  std::vector<double> up;
  std::vector<double> down;
  for (auto _ : state) {
    // The failing script below is set for good, so a further iteration would start its "relay up"
    // reads against it without this.
    relay.clear_scripts();
    for (int i = 0; i < reads; ++i) {
      const auto started = SteadyClock::now();
      kovra::bench::check(controller.call("devices").has_value(), "read, relay up");
      up.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - started).count());
    }
    // Has to follow the successful reads, which give the runtime the devices it answers with from
    // here on. Each read below must still return a result.
    relay.script(RelayRoute::list_devices, RelayReply::code(503, "remote_busy"), kovra::testing::kAlways);
    for (int i = 0; i < reads; ++i) {
      const auto started = SteadyClock::now();
      kovra::bench::check(controller.call("devices").has_value(), "read, relay failing");
      down.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - started).count());
    }
  }
  state.counters["up_p50_us"] = percentile(up, 0.5);
  state.counters["failing_p50_us"] = percentile(down, 0.5);
}
// One iteration already holds all the reads of both phases. Real time is used because the work is
// done in another process, which this one's CPU time leaves out.
BENCHMARK(BM_CachedRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ResourceTransfer10MiB(benchmark::State& state) {
  TestRelay relay;
  kovra::bench::check(relay.ready(), "relay");
  relay.set_device_features(json::Array{json::Value("resources.v1")});
  const std::string content(10485760, 'r');
  RelayResource resource;
  resource.host_id = kHost;
  resource.conversation_id = kConversation;
  resource.id = kResource;
  // Size and hash are computed from `content`, so the record keeps matching the bytes when the
  // content is changed.
  resource.record = json::Object{{"id", kResource},
                                 {"conversation_id", kConversation},
                                 {"message_id", kConversation},
                                 {"version", 1},
                                 {"name", "big.bin"},
                                 {"mime", "application/octet-stream"},
                                 {"size", static_cast<std::int64_t>(content.size())},
                                 {"sha256", kovra::sha256_hex(content)},
                                 {"width", nullptr},
                                 {"height", nullptr}};
  resource.content = content;
  relay.put_resource(resource);
  Controller controller(relay);
  const json::Value value = json::Object{{"host_id", kHost}, {"conversation_id", kConversation}, {"id", kResource}};
  // The runtime's own process is measured, since this one holds the relay and its copies of the
  // content.
  const int pid = controller.app.session.program().pid();
  // The idle runtime: linked, the relay's devices read once, nothing transferred yet.
  kovra::bench::check(controller.call("devices").has_value(), "devices");
  const double idle = status_mib(pid, "VmRSS");
  std::vector<double> millis;
  double peak = 0;
  double worst = 0;  // the most one transfer rose above the size it started from
  for (auto _ : state) {
    const double before = status_mib(pid, "VmRSS");
    // Without the reset, the peak of an earlier transfer would be read again as this one's.
    // `before` is the size from which this transfer's rise is counted.
    reset_peak(pid);
    const auto started = SteadyClock::now();
    kovra::bench::check(controller.call("resource.get", value).has_value(), "transfer");
    millis.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count());
    // Read after the reply, yet still the highest point: the mark stays up when the memory has
    // been given back.
    const double high = peak_rss_mib(pid);
    peak = std::max(peak, high);
    worst = std::max(worst, high - before);
    if (std::getenv("KOVRA_BENCH_VERBOSE") != nullptr) {
      std::fprintf(stderr, "transfer: from %.1f MiB, peak %.1f MiB\n", before, high);
    }
  }
  const double content_mib = static_cast<double>(content.size()) / 1048576.0;
  state.counters["p50_ms"] = percentile(millis, 0.5);
  state.counters["idle_rss_mib"] = idle;
  state.counters["runtime_peak_rss_mib"] = peak;
  // With idle at 30 MiB and a transfer going from 40 to a peak of 65, this gives (65 - 30) / 10 =
  // 3.5 and the next counter (65 - 40) / 10 = 2.5. Memory kept between transfers counts only in
  // the first.
  state.counters["peak_above_idle_to_content"] = (peak - idle) / content_mib;
  state.counters["one_transfer_to_content"] = worst / content_mib;
}
BENCHMARK(BM_ResourceTransfer10MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kovra::bench::sized(5, 1));

bool is_connected(const json::Object& line) {
  const auto* connection = line.if_contains("connection");
  // The tests before `at` let a line with no connection, or with one that is no object, count as
  // not connected.
  return connection != nullptr && connection->is_object() && connection->at("state") == "connected";
}

void BM_WatchDropToConnectedFrame(benchmark::State& state) {
  TestRelay relay;
  kovra::bench::check(relay.ready(), "relay");
  Controller controller(relay);
  auto& desktop = controller.app.desktop;
  const json::Value frame = json::Object{{"type", "overview"}, {"version", 1}, {"host_ids", json::Array{}},
                                         {"devices", json::Array{}}, {"items", json::Array{}}};
  kovra::bench::check(controller.call("overview.watch").has_value(), "overview.watch");
  std::size_t seen = 0;
  std::size_t known = 0;
  // Waits for a socket beyond the `known` ones, so the dropped socket is not taken for its
  // successor. Short waits on the relay alternate with pumping the runtime's lines, for up to 20
  // seconds.
  auto opened = [&] {
    const auto until = SteadyClock::now() + std::chrono::seconds(20);
    while (SteadyClock::now() < until) {
      if (auto watch = relay.wait_watch(known, std::chrono::milliseconds(2))) {
        ++known;
        return watch->socket;
      }
      desktop.pump_for(std::chrono::milliseconds(2));
    }
    kovra::bench::check(false, "watch socket");
    // Gives this path the same type as `watch->socket`, which the lambda's deduced return type
    // requires.
    return std::uint64_t{0};
  };
  auto connected_line = [&] {
    for (;;) {
      auto line = desktop.wait_remote_changed(seen, std::chrono::seconds(20));
      kovra::bench::check(line.has_value(), "connection line");
      // Counted before the test, so lines with another state are used up too and an old connected
      // line cannot end a later round.
      ++seen;
      if (is_connected(*line)) return;
    }
  };
  std::uint64_t socket = opened();
  relay.send(socket, frame);
  connected_line();
  std::vector<double> millis;
  for (auto _ : state) {
    const auto dropped = SteadyClock::now();
    relay.drop(socket);
    // The new socket replaces the old one here, as the next iteration has to drop the live
    // connection.
    socket = opened();
    relay.send(socket, frame);
    connected_line();
    millis.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - dropped).count());
  }
  state.counters["p50_ms"] = percentile(millis, 0.5);
}
BENCHMARK(BM_WatchDropToConnectedFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace bench_remote_controller
