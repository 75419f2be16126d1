// The stdio wire's throughput: request round trips of a cheap method through the real service
// loop over pipes, and bursts of event lines from many threads through the single stdout writer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/program/stdio_service.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"

namespace bench_rpc_wire {
namespace {

namespace fs = std::filesystem;

// Counts the newlines arriving on `fd` until it reports `wanted` of them.
struct LineCounter {
  explicit LineCounter(int fd) : fd_(fd) {}
  // The count runs over the counter's whole life, so `wanted` is a running total, not a number of
  // further lines. One read may carry it past `wanted`; the surplus then counts toward the next
  // call. End of input or a read error returns early.
  void wait_for(std::uint64_t wanted) {
    char buf[1 << 16];
    while (lines_ < wanted) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) lines_ += buf[i] == '\n';
    }
  }
  int fd_;
  std::uint64_t lines_ = 0;
};

// A pipe may take only part of a long text, so the rest is offered again from `done`; a failed
// write drops what remains.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::vector<fs::path>& data_dirs() {
  static std::vector<fs::path> paths;
  return paths;
}

void RequestRoundTrips(benchmark::State& state) {
  // A data directory per run (the previous run's store may still be closing), all removed at exit:
  // the runtime log, once opened, stays in the first one.
  std::random_device random;
  fs::path dir = fs::temp_directory_path() / ("kovra-bench-" + std::to_string(random()));
  // Calling data_dirs() before registering the handler completes the static vector first, so at
  // exit the handler runs before the vector is destroyed. Later runs find it non-empty and don't
  // register again.
  if (data_dirs().empty()) std::atexit([] {
      std::error_code ignored;
      for (const auto& path : data_dirs()) fs::remove_all(path, ignored);
    });
  data_dirs().push_back(dir);
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return state.SkipWithError("pipe");
  // Set before the service starts, so that its first lines already reach the counted pipe.
  kovra::runtime::rpc::redirect_output_for_tests(out[1], [] {});
  kovra::async::Runtime runtime;
  std::thread service([&] { (void)kovra::runtime::program::serve(runtime, in[0]); });
  LineCounter counter(out[0]);
  std::string init = R"({"id":"init","method":"runtime.init","params":{"protocol_version":3,"key":")" +
                     std::string(64, 'a') + R"(","data_dir":")" + dir.string() +
                     R"(","node":"/usr/bin/node","worker":"w"}})" + "\n";
  write_all(in[1], init);
  std::uint64_t expected = 0;
  // The start-up phase lines and the reply.
  counter.wait_for(expected = 4);
  // All requests share one id, since replies are only counted as lines and never matched to
  // requests.
  const std::string line = R"({"id":"r","method":"credential.status"})" "\n";
  const int batch = static_cast<int>(state.range(0));
  std::string burst;
  for (int i = 0; i < batch; ++i) burst += line;
  for (auto _ : state) {
    // Pipes hold a bounded amount, so the burst is written from another thread while this one
    // drains the replies; neither side then waits on a full pipe for good.
    std::thread writer([&] { write_all(in[1], burst); });
    // With a batch of 1000 the first iteration waits for 4 + 1000 = 1004 lines in total, the
    // second for 2004.
    expected += static_cast<std::uint64_t>(batch);
    counter.wait_for(expected);
    writer.join();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  ::close(in[1]);
  // The join relies on serve returning when its input ends, so the write end is closed first.
  service.join();
  runtime.stop();
  kovra::runtime::rpc::redirect_output_for_tests(-1);
  ::close(out[0]);
  ::close(out[1]);
}
BENCHMARK(RequestRoundTrips)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void EventBurstsFromManyThreads(benchmark::State& state) {
  int out[2];
  if (::pipe(out) != 0) return state.SkipWithError("pipe");
  ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
  kovra::runtime::rpc::redirect_output_for_tests(out[1], [] {});
  std::atomic<bool> stop{false};
  // Discards the lines so that the writers don't stall on a full pipe.
  std::thread reader([&] {
    char buf[1 << 16];
    while (::read(out[0], buf, sizeof buf) > 0) {
    }
  });
  const int threads = static_cast<int>(state.range(0));
  constexpr int kPerThread = 2000;
  kovra::json::Object data{{"delta", "Hello, this is a streamed piece of an answer."}};
  kovra::json::Value line = kovra::json::Object{
      {"event", kovra::json::Object{{"kind", "message.delta"}, {"conversation_id", "c"}, {"data", data}}}};
  for (auto _ : state) {
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) kovra::runtime::rpc::write_line(line);
      });
    }
    for (auto& w : writers) w.join();
  }
  // With 16 threads, 16 * 2000 = 32,000 lines per iteration.
  state.SetItemsProcessed(state.iterations() * threads * kPerThread);
  kovra::runtime::rpc::redirect_output_for_tests(-1);
  ::close(out[1]);
  // The reader ends only when read reports end of input, which needs the write end closed before
  // this join.
  reader.join();
  ::close(out[0]);
  (void)stop;
}
BENCHMARK(EventBurstsFromManyThreads)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench_rpc_wire
