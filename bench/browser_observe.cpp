// Observing a long page in the browser: the page record the model reads, built from a back end's
// snapshot of many controls and a long text (elements per second), alone and behind the framed
// link the snapshot comes over (the request, one reply frame of about 1.5 MB read and parsed, then
// the record). The back end's side answers from a thread with the snapshot made beforehand.

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/base/json.hpp"
#include "kovra/tools/package_set.hpp"
#include "kovra/tools_browser/page_view.hpp"
#include "kovra/tools_browser/transport.hpp"

namespace bench_browser_observe {
namespace {

namespace json = kovra::json;
namespace tb = kovra::tools_browser;

// A sign-up-like page repeated: text fields, selects with options, links and buttons.
json::Value long_page(std::size_t elements, std::size_t text_bytes) {
  json::Array controls;
  controls.reserve(elements);
  for (std::size_t i = 0; i < elements; ++i) {
    json::Object control;
    control["ref"] = "e" + std::to_string(i + 1);
    control["frame_id"] = "main";
    control["in_viewport"] = i < 20;
    switch (i % 4) {
      case 0:
        control["tag"] = "input";
        control["type"] = "text";
        control["text"] = "Field number " + std::to_string(i);
        control["value"] = "typed value " + std::to_string(i);
        break;
      case 1: {
        control["tag"] = "select";
        control["text"] = "Choice " + std::to_string(i);
        json::Array options;
        for (int o = 0; o < 5; ++o) {
          options.emplace_back(json::Object{{"label", "Option " + std::to_string(o)},
                                            {"value", "o" + std::to_string(o)},
                                            {"selected", o == 0},
                                            {"disabled", false}});
        }
        control["options"] = std::move(options);
        control["options_total"] = 5;
        break;
      }
      case 2:
        control["tag"] = "a";
        control["text"] = "A link to page " + std::to_string(i);
        control["href"] = "https://example.test/page/" + std::to_string(i);
        break;
      default:
        control["tag"] = "button";
        control["text"] = "Press me " + std::to_string(i);
        break;
    }
    controls.emplace_back(std::move(control));
  }
  std::string text;
  text.reserve(text_bytes);
  while (text.size() < text_bytes) text += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ";
  text.resize(text_bytes);
  json::Object page;
  page["url"] = "https://example.test/long";
  page["title"] = "A long page";
  page["document_id"] = "d1";
  page["width"] = 1280;
  page["height"] = 713;
  page["elements"] = std::move(controls);
  page["element_offset"] = 0;
  page["element_total"] = elements;
  page["text"] = text;
  page["text_offset"] = 0;
  page["text_total_chars"] = text.size();
  page["tabs"] = json::Array{json::Object{{"id", "1"}, {"title", "A long page"}, {"url", "https://example.test/long"}}};
  return page;
}

// With a budget that takes every control line and the whole text, so that every element is
// written: the record's cost per element.
void BM_PageRecordOfALongPage(benchmark::State& state) {
  const auto elements = static_cast<std::size_t>(state.range(0));
  const auto page = long_page(elements, 1'000'000);
  for (auto _ : state) {
    auto record = tb::view::page_value(page, std::uint64_t{1} << 40);
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * elements));
  state.SetLabel("1 MB of text");
}
BENCHMARK(BM_PageRecordOfALongPage)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// With the model's page budget: the record a run's observation really builds.
void BM_BudgetedRecordOfALongPage(benchmark::State& state) {
  const auto elements = static_cast<std::size_t>(state.range(0));
  const auto page = long_page(elements, 1'000'000);
  for (auto _ : state) {
    auto record = tb::view::page_value(page, kovra::tools::kPageBudget);
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * elements));
  state.SetLabel("1 MB of text");
}
BENCHMARK(BM_BudgetedRecordOfALongPage)->Arg(10000)->Unit(benchmark::kMillisecond);

// The back end's side of a socket pair: every request is answered with the snapshot.
class Backend {
 public:
  Backend(int fd, std::string snapshot) : fd_(fd), snapshot_(std::move(snapshot)), thread_([this] { serve(); }) {}
  ~Backend() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  void serve() {
    std::string pending;
    char chunk[4096];
    for (;;) {
      const auto newline = pending.find('\n');
      if (newline == std::string::npos) {
        const ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got <= 0) return;
        pending.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      // {"id":"<36 characters>",...
      const std::string id = pending.substr(7, 36);
      pending.erase(0, newline + 1);
      const std::string reply = "{\"id\":\"" + id + "\",\"result\":" + snapshot_ + "}\n";
      for (std::size_t sent = 0; sent < reply.size();) {
        const ssize_t wrote = ::write(fd_, reply.data() + sent, reply.size() - sent);
        if (wrote <= 0) return;
        sent += static_cast<std::size_t>(wrote);
      }
    }
  }

  int fd_;
  std::string snapshot_;
  std::thread thread_;
};

void BM_ObserveOverTheLink(benchmark::State& state) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto elements = static_cast<std::size_t>(state.range(0));
  const std::string snapshot = json::to_string(long_page(elements, 256'000));
  if (snapshot.size() + 100 > tb::kMaxFrameLine) return state.SkipWithError("snapshot over the frame limit");
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return state.SkipWithError("socketpair");
  kovra::async::Runtime runtime;
  tb::ReadinessCache readiness;
  auto transport = tb::Transport::start(kovra::Fd(::dup(pair[0])), kovra::Fd(pair[0]), {}, readiness);
  Backend backend(pair[1], snapshot);
  for (auto _ : state) {
    auto reply = runtime.block_on(transport->request("observe", json::Object{}, {}, "abandoned"));
    if (!reply) return state.SkipWithError(reply.error().message.c_str());
    auto record = tb::view::page_value(*reply, kovra::tools::kPageBudget);
    benchmark::DoNotOptimize(record);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * elements));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snapshot.size()));
  state.SetLabel(std::to_string(snapshot.size() / 1000) + " kB frames");
  transport.reset();
}
BENCHMARK(BM_ObserveOverTheLink)->Arg(8000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace bench_browser_observe
