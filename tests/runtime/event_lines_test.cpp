// Event lines on the app's pipe: written once the job let the store go, so an app slow to read
// holds up no store job, and still whole, in sequence order, and before the caller of their job
// goes on.

#include <csignal>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using testing::TempDir;

// The runtime's stdout, as a pipe the test reads when it chooses.
struct AppPipe {
  AppPipe() {
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::pipe(fds), 0);
    rpc::redirect_output_for_tests(fds[1], [] { ADD_FAILURE() << "the output broke"; });
  }
  ~AppPipe() {
    rpc::redirect_output_for_tests(-1);
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Reads until `lines` whole lines arrived since the start.
  void read_lines(std::size_t lines) {
    char buf[65536];
    while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < lines) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) return;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::vector<json::Value> parsed() const {
    std::vector<json::Value> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      auto line = json::parse(std::string_view(text).substr(start, end - start));
      EXPECT_TRUE(line) << "a line is not whole";
      if (line) out.push_back(std::move(*line));
    }
    EXPECT_EQ(start, text.size()) << "half a line at the end";
    return out;
  }
  int fds[2] = {-1, -1};
  std::string text;
};

struct EventStore {
  TempDir dir;
  std::shared_ptr<Jobs> jobs = line_jobs(std::make_shared<Store>(testing::open_state(dir / "state.sqlite")), {});

  // A job that stores one event of `kind` with `data` and lets `inside` know once it runs.
  Result<void> publish(JobKind kind, std::string_view event, json::Value data, std::promise<void>* inside = nullptr) {
    return run_job_and_wait(jobs, kind, [&](Store::Locked& store, EventFeed& feed) -> Result<void> {
      publish_event(store, feed, event, "", "", data);
      if (inside != nullptr) inside->set_value();
      return ok();
    });
  }
};

// The app has read only the start of a large reply, so its writer holds the stdout lock while the
// pipe is full. A job that commits an event meanwhile lets the store go before its line waits for
// that lock: the next job runs. Once the app reads on, the reply and the event arrive whole, in
// that order.
TEST(EventLines, ALargeReplyTheAppHasNotReadHoldsUpNoStoreJob) {
  AppPipe app;
  EventStore events;
  const std::string body(4u << 20, 'r');
  std::thread reply([&] { rpc::write_line(json::Object{{"id", "big"}, {"result", body}}); });
  char first[4096];
  const ssize_t begun = ::read(app.fds[0], first, sizeof first);  // its writer holds the lock now
  if (begun <= 0) {
    ADD_FAILURE() << "the reply never began";
    reply.join();
    return;
  }
  app.text.append(first, static_cast<std::size_t>(begun));

  std::promise<void> committing;
  std::thread event(
      [&] { EXPECT_TRUE(events.publish(JobKind::transaction, "test.committed", json::Value(1), &committing)); });
  committing.get_future().wait();
  std::promise<void> next_ran;
  auto next_running = next_ran.get_future();
  std::thread next([&] {
    auto read = run_job_and_wait(events.jobs, JobKind::read, [&](Store::Locked&) -> Result<void> {
      next_ran.set_value();
      return ok();
    });
    EXPECT_TRUE(read);
  });
  // Only a deadlock takes this long; the bound turns one into a failure instead of a hung suite.
  const bool ran = next_running.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(ran) << "the store stayed held while its line waited for the app";

  app.read_lines(2);
  reply.join();
  event.join();
  next.join();
  const auto lines = app.parsed();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("id"), "big");
  EXPECT_EQ(lines[0].at("result").as_string().size(), body.size());
  EXPECT_EQ(lines[1].at("event").at("kind"), "test.committed");
}

// Jobs on many threads, in and out of transactions, each followed by a line its caller writes
// itself (as a run's end is written after its settling job): the event lines leave in sequence
// order, and each caller's line after its own event.
TEST(EventLines, LinesLeaveInSequenceOrderBeforeTheirCallerGoesOn) {
  AppPipe app;
  EventStore events;
  constexpr int kThreads = 4;
  constexpr int kJobs = 16;
  std::thread reader([&] { app.read_lines(2 * kThreads * kJobs); });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&events, t] {
      for (int i = 0; i < kJobs; ++i) {
        const auto kind = i % 2 == 0 ? JobKind::transaction : JobKind::plain;
        const std::string pad(i % 4 == 0 ? 300000 : 10, 'p');
        EXPECT_TRUE(events.publish(kind, "test.step", json::Object{{"t", t}, {"i", i}, {"pad", pad}}));
        rpc::write_line(json::Object{{"after", json::Object{{"t", t}, {"i", i}}}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  reader.join();

  std::int64_t last = 0;
  std::map<std::pair<std::int64_t, std::int64_t>, bool> seen;
  for (const auto& line : app.parsed()) {
    const auto& fields = line.as_object();
    if (const auto* after = fields.if_contains("after")) {
      const auto key = std::pair(after->at("t").as_int64(), after->at("i").as_int64());
      EXPECT_TRUE(seen[key]) << "a caller went on before its event was written: " << json::to_string(line);
      continue;
    }
    const auto& event = fields.at("event");
    const std::int64_t sequence = event.at("sequence").as_int64();
    EXPECT_GT(sequence, last) << "out of sequence order";
    last = sequence;
    seen[{event.at("data").at("t").as_int64(), event.at("data").at("i").as_int64()}] = true;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kJobs));
}

// A deliverer that throws loses its own batch only: the batches after it still go, and the next
// release is not left waiting for a delivery that never ends.
TEST(EventLines, AThrowingDelivererLosesOnlyItsBatch) {
  EventHandOff hand_off;
  std::vector<std::int64_t> delivered;
  auto keep = [&](std::span<json::Object> records) {
    for (const auto& record : records) delivered.push_back(record.at("sequence").as_int64());
  };
  hand_off.hand_over(keep, {json::Object{{"sequence", 1}}});
  hand_off.hand_over([](std::span<json::Object>) { throw std::runtime_error("the app is gone"); },
                     {json::Object{{"sequence", 2}}});
  hand_off.hand_over(keep, {json::Object{{"sequence", 3}}});
  hand_off.deliver_through(hand_off.last());
  hand_off.hand_over(keep, {json::Object{{"sequence", 4}}});
  hand_off.deliver_through(hand_off.last());
  EXPECT_EQ(delivered, (std::vector<std::int64_t>{1, 3, 4}));
}

}  // namespace
}  // namespace kovra::runtime::store
