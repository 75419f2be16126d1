// The relay link below the runtime: a signed request's round trip over loopback, the largest reply
// the client takes, the contract check every relayed command passes, and the outbox's way from a
// conversation write to the relay's `synced` through the built runtime program.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "bench_support.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/remote_relay/contract.hpp"
#include "kovra/remote_relay/device_key.hpp"
#include "kovra/remote_relay/relay_http.hpp"
#include "e2e/remote_desktop.hpp"
#include "e2e/run_session.hpp"
#include "support/fake_provider.hpp"
#include "support/test_relay.hpp"

namespace bench_remote_relay {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace relay = kovra::remote_relay;
using tcp = asio::ip::tcp;

constexpr std::string_view kPrivate = "MC4CAQAwBQYDK2VwBCIEIIw5txsFrN2JP90cD2VmNMuNKdGXS9Wrpk1JwUoFVlq7";
constexpr std::string_view kPublic = "qTv7yuNeL3NjpLP0XxZ0cRdZwIokv2X2g9CQFQhQX+M=";

// A loopback HTTP server answering every request with one fixed reply, one connection at a time.
class FixedReplyServer {
 public:
  // Port 0 lets the system choose a free port, which is then read back for the clients. The
  // acceptor listens once constructed, so a client may connect before the thread reaches its first
  // accept. The thread starts last, when all that `serve` uses is ready.
  explicit FixedReplyServer(std::string reply) : reply_(std::move(reply)), acceptor_(io_, {tcp::v4(), 0}) {
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // `serve` may be blocked in accept, so the flag is set first and a connection of our own then
  // wakes it. The other way round, the thread could take that connection for a client's and go on
  // waiting. The join keeps the members alive until the thread has ended.
  ~FixedReplyServer() {
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket poke(io_);
    poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ignored);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Each connection gets one reply, whatever it asked for, and is then shut down. An error ends
  // only that connection, and the loop goes on to the next.
  void serve() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // `continue` returns to the loop's condition, which ends the thread once `stopping_` is set.
      if (ec || stopping_) continue;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) continue;
      asio::write(socket, asio::buffer(reply_), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  // `acceptor_` is built from `io_` and so has to be declared after it. The reply is not changed
  // after construction, so the thread reads it without a lock.
  std::string reply_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  // Atomic because the destructor sets it on one thread while `serve` reads it on another.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The length is counted in bytes from the body itself: `{}` gives Content-Length: 2.
std::string fixed_reply(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// Cuts the body into pieces of at most 64 KiB, each led by its length in hexadecimal. 100000 bytes
// become a chunk `10000` (65536) and a chunk `86a0` (34464), then the closing `0`. A size of 0
// leaves the closing chunk alone.
std::string chunked_reply(std::size_t size) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(64 * 1024, 'x');
  for (std::size_t left = size; left > 0;) {
    const auto n = std::min(left, chunk.size());
    // Room enough for any 64-bit length: 16 digits, the line end and the terminating zero take 19
    // bytes.
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    out.append(line).append(chunk, 0, n).append("\r\n");
    left -= n;
  }
  return out + "0\r\n\r\n";
}

// The index is cut down, not rounded: with 10 samples, p = 0.99 gives 0.99 * 9 = 8.91, hence 8,
// the second largest. No samples give 0.
double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1))];
}

// Linux gives `ru_maxrss` in KiB. It is the highest size this whole process has reached and never
// falls.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Signing and the whole exchange, as a signed GET /devices leaves the runtime.
void BM_SignedRelayRoundTrip(benchmark::State& state) {
  FixedReplyServer server(fixed_reply(R"({"devices":[{"id":"d","host_enabled":true,"sync_sequence":0}]})"));
  kovra::async::Runtime runtime({.threads = 2});
  auto key = relay::DeviceKey::read(kovra::uuid::v4(), kPrivate, kPublic);
  kovra::bench::check(key.has_value(), "device key");
  std::vector<double> micros;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    // Prepared anew in each round: the request is moved into `send_request`, and the current time
    // is passed in with it. The key is read once, outside the timing.
    auto request = relay::prepare_request(relay::SignedRequest{"GET", "/devices", {}, true},
                                          std::string(64, 't'), &*key, std::chrono::system_clock::now());
    kovra::bench::check(request.has_value(), "prepare");
    // The server shuts each connection down after its reply, so every round trip includes a new
    // connect.
    auto reply = runtime.block_on(relay::send_request({"127.0.0.1", server.port()}, std::move(request).value()));
    kovra::bench::check(reply.has_value(), "round trip");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
  }
  state.counters["p50_us"] = percentile(micros, 0.5);
  state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_SignedRelayRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The largest reply the client keeps, in chunked coding so that only the counted limit applies.
void BM_ChunkedReply16MiB(benchmark::State& state) {
  // The body is exactly as long as the limit, and the check below wants every byte of it, so the
  // limit itself still has to be accepted.
  FixedReplyServer server(chunked_reply(relay::kReplyLimit));
  kovra::async::Runtime runtime({.threads = 2});
  // The mark covers the whole process, so the growth shows only what rises above everything that
  // ran in it before.
  const double before = peak_rss_mib();
  for (auto _ : state) {
    relay::HttpRequest request;
    request.method = "GET";
    request.target = "/remote/blob";
    // Goes with the `relay::Bytes` alternative that the check reads; `std::get` throws on any
    // other. The check tests `has_value()` first, so a failed reply is not looked into.
    request.raw = true;
    request.deadline = std::chrono::seconds(30);
    auto reply = runtime.block_on(relay::send_request({"127.0.0.1", server.port()}, std::move(request)));
    kovra::bench::check(reply.has_value() && std::get<relay::Bytes>(reply.value()).data.size() == relay::kReplyLimit,
                        "16 MiB reply");
  }
  // Counts the body only, without the chunk lines around it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(relay::kReplyLimit));
  // The server's copy of the reply is in `before`; the growth is the client's.
  state.counters["peak_rss_mib"] = peak_rss_mib();
  state.counters["rss_growth_mib"] = peak_rss_mib() - before;
}
BENCHMARK(BM_ChunkedReply16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The contract check of a commands frame's commands, the type compiled once beforehand.
void BM_ValidateContractCommands(benchmark::State& state) {
  const int count = kovra::bench::sized(10000, 1000);
  std::vector<kovra::json::Value> commands;
  for (int i = 0; i < count; ++i) {
    // Built before the loop, so parsing is not timed. The commands differ only in their ids and in
    // the revision, which is `i`; the text holds characters of more than one byte.
    commands.push_back(kovra::json::parse(R"({"version":1,"command_id":")" + kovra::uuid::v4() +
                                          R"(","kind":"conversation.send","conversation_id":")" + kovra::uuid::v4() +
                                          R"(","expected_revision":)" + std::to_string(i) +
                                          R"(,"grant_revision":4,"payload":{"text":"Tiếp tục nhé","attachments":[]}})")
                           .value());
  }
  // Also shows that the shape built above meets the contract. The timed loop does not look at its
  // results, and the other commands have the same shape.
  kovra::bench::check(relay::validate_contract("RemoteCommand", commands.front()).has_value(), "compile");
  for (auto _ : state) {
    for (const auto& command : commands) {
      auto checked = relay::validate_contract("RemoteCommand", command);
      benchmark::DoNotOptimize(checked);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}
BENCHMARK(BM_ValidateContractCommands)->Unit(benchmark::kMillisecond);

namespace e2e = kovra::e2e;
using kovra::testing::FakeProvider;
using kovra::testing::RelayIdentity;
using kovra::testing::TestRelay;
using SteadyClock = std::chrono::steady_clock;

bool connected(const kovra::json::Object& status) { return status.at("connected") == true; }

// Pumps the app's lines until the relay's record of the device reaches `sequence`.
bool synced_to(e2e::RemoteDesktop& desktop, const TestRelay& service, const std::string& device,
               std::int64_t sequence) {
  // Returns false after 120 seconds, or earlier when pumping fails. A device the relay has no
  // record of yet just keeps the loop going.
  const auto until = SteadyClock::now() + std::chrono::seconds(120);
  while (SteadyClock::now() < until) {
    const auto record = service.device(device);
    // At least, not equal: the record may already have passed the wanted sequence between two
    // looks.
    if (record && record->sync_sequence >= sequence) return true;
    if (!desktop.pump_for(std::chrono::milliseconds(2))) return false;
  }
  return false;
}

// Runs written with hosting on while the host is linked, then the runtime killed before it
// could send them: the next start holds the whole backlog.
void prepare_backlog(TestRelay& service, const std::filesystem::path& data, const RelayIdentity& identity, int runs) {
  // Declared before `app`, which uses it, so it is destroyed after it. The data folder is the
  // caller's and outlives both, which is how the backlog reaches the next start.
  FakeProvider provider;
  e2e::answer_runs(provider, runs);
  e2e::RelayApp app(service, provider, data);
  kovra::bench::check(app.session.ready(), "runtime start");
  // Switched off before the link, so that the relay does not confirm entries by itself while the
  // backlog is being built. The benchmark switches it on again before its own link.
  service.set_auto_synced(false);
  kovra::bench::check(app.desktop.link(service, identity).has_value(), "link");
  const auto status =
      e2e::status_until(app.desktop, connected, std::chrono::seconds(20), std::chrono::milliseconds(20));
  kovra::bench::check(connected(status), "connected");
  // The relay's record is set to hosting before the runtime itself is configured for it.
  kovra::bench::check(service.update_device(identity.id, [](auto& device) { device.host_enabled = true; }), "device");
  const kovra::json::Value on = kovra::json::Object{{"enabled", true}, {"configuration", kovra::json::Object{}}};
  kovra::bench::check(app.session.call("remote.configure", on).has_value(), "configure");
  for (int i = 0; i < runs; ++i) {
    // Uses the request ids 0 to `runs` - 1; the live run later takes `runs`, so no id occurs twice
    // in the same data folder.
    auto run = app.session.start("Question " + std::to_string(i), kovra::bench::request_id(i));
    // Waits for each run to finish before the next starts, so none is still under way at the kill.
    kovra::bench::check(run.has_value() && app.session.event_of(*run, "run.finished").has_value(), "run");
  }
  // A kill gives the runtime no orderly exit in which to work off what is left.
  app.session.program().kill();
}

// The backlog of `runs` runs drained from the session's start to the relay's `synced` of its
// newest sequence (events per second), then one more run's events from its end to theirs.
void BM_OutboxToSynced(benchmark::State& state) {
  const int runs = kovra::bench::sized(40, 3);
  for (auto _ : state) {
    // The relay, the backlog and the restart are set up with the timer stopped.
    state.PauseTiming();
    TestRelay service;
    kovra::bench::check(service.ready(), "relay");
    service.set_ready_frame(kovra::json::Object{{"type", "ready"}, {"version", 1}, {"features", kovra::json::Array{}},
                                              {"generation", 1}});
    kovra::bench::Folder data;
    // Both links use this one identity, so the restarted runtime returns as the same device and
    // `synced_to` follows the same record.
    const auto identity = RelayIdentity::generate();
    prepare_backlog(service, data.path(), identity, runs);
    service.set_auto_synced(true);
    FakeProvider provider;
    e2e::answer_runs(provider, 1);
    e2e::RelayApp app(service, provider, data.path());
    kovra::bench::check(app.session.ready(), "runtime restart");
    // Read before linking, while the backlog is still unsent. It serves both as the sequence to
    // wait for and as the number of events drained.
    const std::int64_t backlog = e2e::newest_outbox_sequence(app.session);
    state.ResumeTiming();

    // The clock starts before the link, so connecting is part of the drain time.
    const auto started = SteadyClock::now();
    kovra::bench::check(app.desktop.link(service, identity).has_value(), "link again");
    (void)app.desktop.call("remote.host.status", kovra::json::Object{});
    kovra::bench::check(synced_to(app.desktop, service, identity.id, backlog), "backlog synced");
    const auto drained = SteadyClock::now();

    auto run = app.session.start("One more", kovra::bench::request_id(runs));
    kovra::bench::check(run.has_value() && app.session.event_of(*run, "run.finished").has_value(), "live run");
    // Taken before the newest sequence is looked up, so the lookup counts towards the live
    // latency.
    const auto written = SteadyClock::now();
    const std::int64_t newest = e2e::newest_outbox_sequence(app.session);
    kovra::bench::check(synced_to(app.desktop, service, identity.id, newest), "live run synced");
    const auto confirmed = SteadyClock::now();

    const double drain_s = std::chrono::duration<double>(drained - started).count();
    state.counters["backlog_events"] = static_cast<double>(backlog);
    // A backlog of 120 drained in 0.5 s gives 240 events per second; if the newest sequence is
    // then 123, the live run accounts for 3.
    state.counters["drain_events_per_s"] = static_cast<double>(backlog) / drain_s;
    state.counters["live_run_events"] = static_cast<double>(newest - backlog);
    state.counters["live_write_to_synced_ms"] =
        std::chrono::duration<double, std::milli>(confirmed - written).count();
    state.PauseTiming();
    app.session.program().close_input();
    (void)app.session.program().wait_exit();
    // The timer has to be running again when the iteration ends, as the library stops it itself
    // after the last one.
    state.ResumeTiming();
  }
}
// The counters are assigned, not summed, so they describe this single iteration.
BENCHMARK(BM_OutboxToSynced)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace bench_remote_relay
