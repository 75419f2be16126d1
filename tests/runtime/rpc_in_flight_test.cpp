// The bound on requests awaiting replies, as the stdio loop uses it: a reader that waits for room
// before each line stops reading at the bound and goes on as replies go out.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/rpc/in_flight.hpp"
#include "kovra/runtime/rpc/line_reader.hpp"

namespace kovra::runtime::rpc {
namespace {

using namespace std::chrono_literals;

// The loop's reading over a pipe holding `lines`: each line read is admitted, and its ticket is
// kept until the test gives its reply.
class ReadingLoop {
 public:
  ReadingLoop(InFlightLimits limits, const std::vector<std::string>& lines)
      : in_flight_(std::make_shared<InFlight>(limits)) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    EXPECT_EQ(::write(fds[1], all.data(), all.size()), static_cast<ssize_t>(all.size()));
    ::close(fds[1]);
    input_ = fds[0];
    reader_ = std::thread([this] { read_all(); });
  }
  ~ReadingLoop() {
    while (!done_) {
      reply();
      std::this_thread::sleep_for(1ms);
    }
    reader_.join();
    ::close(input_);
  }

  // The number of lines read once the reader has read `expected` (or given up on it for 5 s) and
  // then had time to read more, were it not held back.
  std::size_t settled_reads(std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (reads_ < expected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    return reads_;
  }
  // The reply of the oldest request still waiting.
  void reply() {
    std::lock_guard guard(lock_);
    if (next_reply_ < tickets_.size()) tickets_[next_reply_++].release();
  }
  InFlight& in_flight() { return *in_flight_; }

 private:
  void read_all() {
    LineReader reader(input_);
    for (;;) {
      in_flight_->wait_for_room();
      auto line = reader.next();
      if (line.status != Line::Status::line) break;
      std::lock_guard guard(lock_);
      tickets_.push_back(in_flight_->admit(line.length));
      ++reads_;
    }
    done_ = true;
  }

  std::shared_ptr<InFlight> in_flight_;
  int input_ = -1;
  std::thread reader_;
  std::mutex lock_;
  std::vector<InFlightTicket> tickets_;
  std::size_t next_reply_ = 0;
  std::atomic<std::size_t> reads_ = 0;
  std::atomic<bool> done_ = false;
};

TEST(RpcInFlight, ReadingStopsAtTheBoundAndGoesOnAsRepliesLeave) {
  struct Case {
    std::string name;
    InFlightLimits limits;
    std::vector<std::string> lines;
    std::size_t before_replies;  // lines read while no reply has gone out
  };
  const std::string ten(10, 'x');
  const std::vector<Case> cases = {
      {"the request count", {2, 1 << 20}, {ten, ten, ten, ten}, 2},
      {"the bytes of the lines", {100, 25}, {ten, ten, ten, ten, ten}, 3},
      {"a line longer than the byte bound is still read", {100, 5}, {std::string(50, 'y'), ten}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadingLoop loop(c.limits, c.lines);
    EXPECT_EQ(loop.settled_reads(c.before_replies), c.before_replies);
    EXPECT_EQ(loop.in_flight().requests(), c.before_replies);
    // Each reply lets exactly one more line in, until the input is read.
    for (std::size_t read = c.before_replies; read < c.lines.size(); ++read) {
      loop.reply();
      EXPECT_EQ(loop.settled_reads(read + 1), read + 1);
    }
  }
}

TEST(RpcInFlight, ATaskDroppedBeforeItsReplyGivesItsPlaceBack) {
  auto in_flight = std::make_shared<InFlight>(InFlightLimits{1, 1 << 20});
  {
    auto ticket = in_flight->admit(10);
    auto moved = std::move(ticket);
    EXPECT_EQ(in_flight->requests(), 1u);
    EXPECT_FALSE(in_flight->wait_idle(10ms));
  }
  EXPECT_EQ(in_flight->requests(), 0u);
  EXPECT_TRUE(in_flight->wait_idle(0ms));
  std::thread reader([&] { in_flight->wait_for_room(); });
  reader.join();  // room again: the wait returns at once
}

}  // namespace
}  // namespace kovra::runtime::rpc
