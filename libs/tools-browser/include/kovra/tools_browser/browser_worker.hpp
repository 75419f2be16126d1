#pragma once
// The browser worker: a child process of the runtime that drives a browser itself and speaks the
// same frames as the extension on its standard streams. The program (the desktop application's
// executable, run as a plain script host) and its script are the caller's configuration.
// Requests are serial and each runs in a task of its own, so a caller that gives up never cuts an
// exchange in half: the next request, or the shutdown, collects it first.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/tools_browser/readiness.hpp"
#include "kovra/tools_browser/surface_driver.hpp"
#include "kovra/tools_browser/transport.hpp"

namespace kovra::tools_browser {

namespace text {
inline constexpr std::string_view kWorkerStopped = "Browser worker đã dừng.";
inline constexpr std::string_view kWorkerTimedOut = "Browser transport timed out; reconnect before continuing";
inline constexpr std::string_view kWorkerUnconfirmed = "Browser worker termination is unconfirmed";
}  // namespace text

struct WorkerTiming {
  async::Duration request = std::chrono::seconds(45);
  async::Duration exit = std::chrono::seconds(5);
};

class Browser final : public Rpc {
 public:
  // Starts `program script` with the runtime's environment plus ELECTRON_RUN_AS_NODE=1 and
  // KOVRA_BROWSER_EVENTS=1; its standard error goes to the null device.
  static Result<std::shared_ptr<Browser>> spawn(const std::string& program, const std::string& script,
                                                async::Executor executor, std::shared_ptr<const async::Clock> clock,
                                                WorkerTiming timing = {});
  // Kills a process that still runs, reaped in the background.
  ~Browser() override;

  async::Task<Result<json::Value>> request(std::string method, json::Value params);
  async::Task<Result<json::Value>> rpc(std::string method, json::Value params) override {
    return request(std::move(method), std::move(params));
  }
  // Kills the worker and confirms its exit.
  async::Task<Result<void>> shutdown();
  // Kills the worker at once, from any thread and whoever is waiting on it: a request in flight
  // then ends as its link closes. Its reaping is left to `shutdown` or the destructor.
  void end_now() noexcept;

  const ReadinessCache& readiness() const { return readiness_; }
  pid_t pid() const { return pid_; }

  struct Link;

 private:
  Browser() = default;
  // Whether the process has exited, asked without waiting.
  Result<bool> exited();
  async::Task<void> collect_pending();

  pid_t pid_ = -1;
  Fd pidfd_;  // names the process however long it stays unreaped; set once, at the start
  bool reaped_ = false;
  std::shared_ptr<Link> link_;
  ReadinessCache readiness_;
  async::Executor executor_;
  std::shared_ptr<const async::Clock> clock_;
  WorkerTiming timing_;
  std::optional<async::JoinHandle<Result<json::Value>>> pending_;
  async::CancellationToken abort_pending_;
};

}  // namespace kovra::tools_browser
