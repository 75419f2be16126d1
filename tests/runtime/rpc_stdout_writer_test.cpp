// The single stdout writer: whole lines under one lock, the device-event tap, a broken output.

#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "kovra/runtime/rpc/stdout_writer.hpp"

namespace kovra::runtime::rpc {
namespace {

struct Captured {
  Captured() {
    // As in the program: a closed reader shows as a failed write, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::pipe(fds), 0);
    redirect_output_for_tests(fds[1], [this] { broken = true; });
  }
  ~Captured() {
    redirect_output_for_tests(-1);
    set_device_event_sink({});
    if (fds[0] >= 0) ::close(fds[0]);
    ::close(fds[1]);
  }
  std::string drain() {
    ::close(fds[1]);
    fds[1] = ::dup(STDERR_FILENO);  // keeps the destructor's close harmless
    redirect_output_for_tests(-1);
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  int fds[2];
  bool broken = false;
};

// Lines of a few megabytes, more than the pipe holds, take many writes: they stay whole too, among
// the short lines of the other threads.
TEST(RpcStdoutWriter, LinesFromManyThreadsStayWhole) {
  Captured out;
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        const std::size_t pad = t < 2 && i % 40 == 0 ? (3u << 20) + 5 : 300;
        write_line(json::Object{{"t", t}, {"pad", std::string(pad, 'p')}, {"tail", "\n\"end\""}});
      }
    });
  }
  // The pipe holds less than everything: read while writing.
  std::string text;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(out.fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  });
  for (auto& thread : threads) thread.join();
  ::close(out.fds[1]);
  out.fds[1] = ::dup(STDERR_FILENO);
  redirect_output_for_tests(-1);
  reader.join();
  std::size_t lines = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    ++lines;
    EXPECT_TRUE(json::parse(std::string_view(text).substr(start, end - start)));
  }
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
}

TEST(RpcStdoutWriter, CopiesDeviceEventsToTheirChannel) {
  Captured out;
  std::vector<std::string> forwarded;
  auto event = [](json::Value kind, std::optional<json::Value> data) {
    json::Object e{{"kind", std::move(kind)}};
    if (data) e["data"] = *data;
    return json::Object{{"event", e}};
  };
  write_line(event("device.owner", json::Value(1)));  // no channel yet: not copied
  set_device_event_sink([&](std::string_view kind, const json::Value& data) {
    forwarded.push_back(std::string(kind) + "=" + json::to_string(data));
  });
  write_line(event("device.owner", json::Value(2)));
  write_line(event("device.x", std::nullopt));
  write_line(event("device", json::Value(3)));
  write_line(event("devices.list", json::Value(4)));
  write_line(event(5, json::Value(5)));
  write_line(json::Object{{"kind", "device.top"}});
  EXPECT_EQ(forwarded, (std::vector<std::string>{"device.owner=2", "device.x=null"}));
  auto text = out.drain();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
}

// A batch whose lines cannot be built (memory ran out) is lost, but each reply among them is still
// answered, from its id alone: the app never waits on a request.
TEST(RpcStdoutWriter, AReplyThatCannotBeBuiltIsStillAnswered) {
  Captured out;
  fail_line_builds_for_tests(true);
  const std::vector<json::Value> batch = {
      json::Object{{"id", "r1"}, {"result", json::Object{{"big", std::string(1000, 'b')}}}},
      json::Object{{"event", json::Object{{"kind", "run.finished"}}}},
      json::Object{{"id", "r2"}, {"error", json::Object{{"code", "RUNTIME_ERROR"}, {"message", "x"}}}},
      json::Object{{"id", "h1"}, {"method", "host.call"}, {"params", json::Object{}}},
  };
  write_lines(batch);
  fail_line_builds_for_tests(false);
  write_line(json::Object{{"id", "r3"}, {"result", true}});
  const std::string internal =
      R"(,"error":{"code":"INTERNAL_ERROR","message":"Runtime gặp lỗi nội bộ; yêu cầu chưa hoàn tất."}})";
  EXPECT_EQ(out.drain(), R"({"id":"r1")" + internal + "\n" + R"({"id":"r2")" + internal + "\n" +
                             R"({"id":"r3","result":true})" "\n");
  EXPECT_FALSE(out.broken);
}

TEST(RpcStdoutWriter, ABrokenOutputIsReported) {
  for (const std::size_t pad : {std::size_t{0}, std::size_t{3} << 20}) {
    Captured out;
    ::close(out.fds[0]);
    out.fds[0] = -1;
    write_line(json::Object{{"id", "1"}, {"pad", std::string(pad, 'p')}});
    EXPECT_TRUE(out.broken) << pad;
  }
}

}  // namespace
}  // namespace kovra::runtime::rpc
