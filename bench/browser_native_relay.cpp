// The browser extension's native messaging host relaying between a browser and the runtime: the
// built kovra-native-host is driven the way a browser drives it (length-prefixed messages on its
// standard streams) against a loopback listener standing in for the runtime. Throughput of
// messages near the 1 MiB limit in each direction (MB/s), and the round trip of a small request
// and its reply through both pumps.

#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "e2e/runtime_process.hpp"
#include "kovra/base/json.hpp"
#include "support/loopback_listener.hpp"

namespace bench_browser_native_relay {
namespace {

namespace json = kovra::json;
using kovra::bench::Folder;
using kovra::e2e::RuntimeProcess;
using kovra::testing::LoopbackConnection;
using kovra::testing::LoopbackListener;

constexpr std::string_view kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
constexpr std::string_view kWelcome = "{\"connected\":true,\"capabilities\":[\"readiness_events_v1\"]}\n";
// The largest message the host relays.
constexpr std::size_t kLimit = 1'048'576;

std::string native_frame(std::string_view text) {
  const auto length = static_cast<std::uint32_t>(text.size());
  std::string out(sizeof length, '\0');
  std::memcpy(out.data(), &length, sizeof length);
  return out.append(text);
}

std::optional<std::string> next_message(RuntimeProcess& host) {
  auto header = host.read_bytes(4);
  if (!header) return std::nullopt;
  std::uint32_t length = 0;
  std::memcpy(&length, header->data(), sizeof length);
  return host.read_bytes(length);
}

// A compact JSON message of exactly `size` bytes.
std::string message_of(std::size_t size) {
  const std::string head = R"({"id":"r1","result":{"data":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// A host past its handshake with the runtime's stand-in.
struct Relay {
  Folder dir;
  LoopbackListener listener;
  std::unique_ptr<RuntimeProcess> host;
  LoopbackConnection runtime;

  bool start() {
    std::signal(SIGPIPE, SIG_IGN);
    const auto descriptor = dir.path() / "extension.json";
    json::Object text;
    text["port"] = listener.port();
    text["token"] = std::string(72, 't');
    text["allowed_origins"] = json::Array{json::Value(kOrigin)};
    std::ofstream(descriptor, std::ios::binary) << json::to_string(text);
    host = std::make_unique<RuntimeProcess>(
        std::vector<std::string>{"--descriptor", descriptor.string(), std::string(kOrigin)},
        std::vector<std::string>{}, KOVRA_NATIVE_HOST_PROGRAM);
    runtime = listener.accept();
    if (!runtime.valid() || !runtime.read_line()) return false;
    runtime.write(kWelcome);
    // The connected event and the readiness request the host announces itself with.
    return next_message(*host) && next_message(*host);
  }
};

void BM_BrowserToRuntime(benchmark::State& state) {
  Relay relay;
  if (!relay.start()) return state.SkipWithError("the host did not connect");
  const std::string frame = native_frame(message_of(kLimit));
  for (auto _ : state) {
    std::thread writer([&] { relay.host->write_raw(frame); });
    auto line = relay.runtime.read_line();
    writer.join();
    if (!line || line->size() != kLimit) return state.SkipWithError("the message did not arrive whole");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLimit));
}
BENCHMARK(BM_BrowserToRuntime)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RuntimeToBrowser(benchmark::State& state) {
  Relay relay;
  if (!relay.start()) return state.SkipWithError("the host did not connect");
  // The runtime's line counts its line feed against the limit.
  const std::string line = message_of(kLimit - 1) + "\n";
  for (auto _ : state) {
    std::thread writer([&] { relay.runtime.write(line); });
    auto message = next_message(*relay.host);
    writer.join();
    if (!message || message->size() != kLimit - 1) return state.SkipWithError("the message did not arrive whole");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kLimit - 1)));
}
BENCHMARK(BM_RuntimeToBrowser)->Unit(benchmark::kMillisecond)->UseRealTime();

// The runtime asks the browser and the browser answers: one request and its reply, both ways
// through the host.
void BM_RoundTrip(benchmark::State& state) {
  Relay relay;
  if (!relay.start()) return state.SkipWithError("the host did not connect");
  const std::string request = R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","method":"status","params":{}})"
                              "\n";
  const std::string reply =
      native_frame(R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","result":{"connected":true,"mode":"extension"}})");
  for (auto _ : state) {
    relay.runtime.write(request);
    if (!next_message(*relay.host)) return state.SkipWithError("the request did not arrive");
    relay.host->write_raw(reply);
    if (!relay.runtime.read_line()) return state.SkipWithError("the reply did not arrive");
  }
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace bench_browser_native_relay
