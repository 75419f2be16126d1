#pragma once
// Static test pages on loopback: a thread that answers every GET with the page registered for its
// path (HTML), keeps the request targets it saw (so a test can tell what a form submitted), and
// answers 404 for anything else. A request for a path under /stalled/ is kept unanswered (a page
// whose load hangs) until `release_stalled`, which answers it, and every later request of its
// path, with a plain page.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kovra::testing {

class PageServer {
 public:
  // `pages`: path (without query) -> HTML.
  explicit PageServer(std::map<std::string, std::string> pages);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  // The request targets seen so far (path and query), in order.
  std::vector<std::string> targets() const;
  // Answers every stalled request so far.
  void release_stalled() const;

 private:
  void serve();
  // The path of a request to keep open unanswered; none once the connection is answered.
  std::optional<std::string> answer(int connection);

  std::map<std::string, std::string> pages_;
  int fd_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex lock_;
  std::vector<std::string> targets_;
  mutable std::vector<std::pair<int, std::string>> stalled_;  // connection and path, under lock_
  mutable std::set<std::string> released_;                    // under lock_
  std::thread thread_;
};

}  // namespace kovra::testing
