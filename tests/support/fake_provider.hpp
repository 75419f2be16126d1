#pragma once
// A model provider on 127.0.0.1 for tests: it answers each request with the next scripted reply
// (status, headers, body frames with pauses, slow headers, cut or stalled streams) and records
// every request it got, so tests can check the exact bytes a client sent.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace kovra::testing {

struct FakeReply {
  struct Step {
    std::chrono::milliseconds pause{0};  // before the bytes are sent
    std::string bytes;
    bool held = false;  // sent only once `release()` was called
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "text/event-stream"}};
  std::chrono::milliseconds header_delay{0};  // before anything is sent
  std::vector<Step> body;
  std::chrono::milliseconds end_pause{0};  // before the end of a complete chunked body is sent
  // After the body: end the response properly, close the connection mid-response, or keep it
  // open without sending anything until the client goes away.
  enum class Ending { complete, cut, stall } ending = Ending::complete;

  // A reply whose body is one block of bytes.
  static FakeReply text(int status, std::string body, std::string content_type = "application/json");
  // A reply whose body is the given server-sent event data lines, one frame each.
  static FakeReply events(const std::vector<std::string>& data);
};

// The server-sent frames of one Responses answer that completes at once with the message `text`.
std::vector<std::string> completed_answer(const std::string& response_id, const std::string& text);

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::chrono::steady_clock::time_point received;  // when the whole request had been read
};

class FakeProvider {
 public:
  // Listens on 127.0.0.1:`port`, any free port when 0.
  explicit FakeProvider(std::uint16_t port = 0);
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // "http://127.0.0.1:<port>/"
  std::string base_url() const;
  std::uint16_t port() const { return port_; }

  // Queues a reply; requests beyond the queued replies get 500.
  void push(FakeReply reply);
  // Queues a reply made from the request it answers, as a model answers what it was sent.
  void push(std::function<FakeReply(const RecordedRequest&)> make);
  // Answers every request past the queued replies with one made from it, in place of the 500.
  void otherwise(std::function<FakeReply(const RecordedRequest&)> make);

  std::vector<RecordedRequest> requests() const;
  // The requests from the `first` on (none when there are not as many), without copying those
  // before: a long benchmark's earlier requests add up to many megabytes.
  std::vector<RecordedRequest> requests_since(std::size_t first) const;
  std::size_t request_count() const;
  // From now on a request's body is dropped once its reply was made: thousands of turns of a long
  // conversation would otherwise keep a gigabyte of requests in the benchmark.
  void forget_bodies();
  // Lets every held step go, those waiting now and those to come.
  void release();
  // TCP connections accepted so far.
  int connections() const;
  // Waits until the client of the latest stalled or streaming reply closed its connection;
  // answers false when that did not happen within `patience`.
  bool wait_client_closed(std::chrono::milliseconds patience);

 private:
  void accept_loop();
  void serve(int fd);
  struct Connection;
  bool answer(Connection& connection);
  bool pause(std::chrono::milliseconds d);
  bool wait_released();

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool released_ = false;
  bool forget_bodies_ = false;
  std::deque<std::variant<FakeReply, std::function<FakeReply(const RecordedRequest&)>>> replies_;
  std::function<FakeReply(const RecordedRequest&)> otherwise_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  int closed_by_client_ = 0;
  int connections_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kovra::testing
