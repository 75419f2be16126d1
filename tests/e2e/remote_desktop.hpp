#pragma once
// The desktop app's side of the remote link in end-to-end tests: a runtime started with the test
// relay's CA in SSL_CERT_FILE, linked to the relay with a fresh device identity, whose host-call
// lines are answered from a per-method script while the test waits for replies, and whose
// remote_changed, event and reply lines are kept in the order read.

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/run_session.hpp"
#include "support/test_relay.hpp"

namespace kovra::e2e {

// How the desktop app answers one host call.
struct HostCallAnswer {
  enum class Kind { ok, error, never, forward };
  Kind kind = Kind::ok;
  json::Value result;  // for ok
  std::string error;   // for error: sent as `error` with ok false
  // For error: also send this `result` member (none: no result member).
  std::optional<json::Value> error_result;

  static HostCallAnswer ok(json::Value result);
  static HostCallAnswer fail(std::string error);
  // Answers ok false with no error text (the runtime's own failure text applies).
  static HostCallAnswer fail_without_text();
  // Never answers: the call stays pending until the runtime gives up on it.
  static HostCallAnswer never();
  // Answers as the app's main process does: sends the desktop request of the host call's method
  // with its params on stdin, and resolves the call with that request's reply (its result, or its
  // error's message) once the reply is read.
  static HostCallAnswer forward();
};

// One host_call line the runtime wrote.
struct HostCallSeen {
  std::string nonce;
  std::string method;
  json::Value params;
  bool answered = false;
  // For a forwarded call: the id of the desktop request sent for it.
  std::string forwarded_as;
};

// The runtime's environment for the relay: SSL_CERT_FILE pointing at its CA.
std::vector<std::string> relay_environment(const kovra::testing::TestRelay& relay);
// A runtime program started with `relay_environment` plus `env`.
std::unique_ptr<RuntimeProcess> relay_runtime(const kovra::testing::TestRelay& relay,
                                              std::vector<std::string> env = {});

// The params of a `remote.link` to `relay` with `identity`: the relay's endpoint and token, the
// socket URL given (the relay's ws URL when empty), the base, a name and platform "linux".
json::Object link_params(const kovra::testing::TestRelay& relay, const kovra::testing::RelayIdentity& identity,
                         std::string socket_url = {});

// The secrets of a link that must never reach the runtime's log, as the relay saw them go by:
// the bearer token, the private key (and its seed's text), every signature, hello and ticket.
std::vector<std::string> link_secrets(const kovra::testing::TestRelay& relay,
                                      const kovra::testing::RelayIdentity& identity);
// Which of them the log files under `data_dir` hold (the start of each), and "X-Remote-" when
// the log names one of those headers; empty when the log is clean.
std::vector<std::string> leaked_secrets(const std::filesystem::path& data_dir, const kovra::testing::TestRelay& relay,
                                        const kovra::testing::RelayIdentity& identity);

class RemoteDesktop {
 public:
  // Drives `session` (the caller keeps it alive); host calls of methods without a script are
  // answered ok with {}.
  explicit RemoteDesktop(RunSession& session);

  RunSession& session() { return *session_; }

  // Every host call of `method` is answered so, until changed.
  void answer(const std::string& method, HostCallAnswer answer);
  // The next host call of `method` is answered so (queued before the standing answer).
  void answer_once(const std::string& method, HostCallAnswer answer);
  // Host calls of `method` are passed to `answerer`, which builds the answer from the params.
  void answer_with(const std::string& method, std::function<HostCallAnswer(const json::Value& params)> answerer);

  // Sends one request and reads lines, answering host calls, until its reply; none when the
  // program went quiet for `quiet`.
  std::optional<json::Value> call(std::string_view method, json::Value params,
                                  std::chrono::milliseconds quiet = std::chrono::seconds(30));
  // Reads lines, answering host calls, until `done` holds for one (it sees host-call lines too).
  std::optional<json::Value> read_until(const std::function<bool(const json::Value&)>& done,
                                        std::chrono::milliseconds quiet = std::chrono::seconds(30));
  // Reads lines for `duration`, answering host calls; answers whether the program stayed up.
  bool pump_for(std::chrono::milliseconds duration);
  // The next remote_changed object after the `known` first ones.
  std::optional<json::Object> wait_remote_changed(std::size_t known, std::chrono::milliseconds quiet = 30s);
  // Resolves a host call by hand (one answered `never`, or one resolved a second time).
  std::optional<json::Value> resolve(const std::string& nonce, bool ok, json::Value result_or_error);

  // Links to `relay` with `identity` (a fresh one when none); the reply of `remote.link`.
  std::optional<json::Value> link(const kovra::testing::TestRelay& relay,
                                  std::optional<kovra::testing::RelayIdentity> identity = std::nullopt,
                                  std::string socket_url = {});
  // The identity of the last `link`.
  const std::optional<kovra::testing::RelayIdentity>& identity() const { return identity_; }

  // What was read so far.
  const std::vector<HostCallSeen>& host_calls() const { return host_calls_; }
  std::vector<HostCallSeen> host_calls_of(std::string_view method) const;
  const std::vector<json::Object>& remote_changes() const { return remote_changes_; }
  std::vector<json::Object> events() const { return session_->events_seen(); }
  // Reply lines (with an "id"), in order.
  std::vector<json::Value> replies() const;

 private:
  void observe(const json::Value& line);
  void answer_host_call(HostCallSeen& call);
  void send_resolve(HostCallSeen& call, const HostCallAnswer& answer);
  // Resolves the forwarded host call whose desktop request `line` answers; false when none is.
  bool settle_forwarded(const json::Value& line);
  HostCallAnswer answer_for(const std::string& method, const json::Value& params);

  RunSession* session_;
  std::map<std::string, HostCallAnswer> standing_;
  std::map<std::string, std::deque<HostCallAnswer>> once_;
  std::map<std::string, std::function<HostCallAnswer(const json::Value&)>> answerers_;
  // Forwarded desktop requests still waiting for their reply: request id -> host call nonce.
  std::map<std::string, std::string> forwarded_;
  std::vector<HostCallSeen> host_calls_;
  std::vector<json::Object> remote_changes_;
  std::optional<kovra::testing::RelayIdentity> identity_;
  int next_id_ = 0;
};

// A reply's result as compact JSON, or "error CODE: message"; "no reply" when none came.
std::string outcome(const std::optional<json::Value>& reply);

// A runtime on a data folder with the relay's CA, driven by a scripted desktop app.
struct RelayApp {
  RelayApp(const kovra::testing::TestRelay& relay, const kovra::testing::FakeProvider& provider,
           const std::filesystem::path& data, std::vector<std::string> env = {})
      : session(relay_runtime(relay, std::move(env)), data, provider), desktop(session) {}
  RunSession session;
  RemoteDesktop desktop;
};

// Makes the relay know the device of `identity` under `name` at `revision`, unless it already does.
void know_device(kovra::testing::TestRelay& relay, const kovra::testing::RelayIdentity& identity,
                 const std::string& name, std::int64_t revision);

// Asks for `remote.host.status` until `done` holds for it or `patience` is spent, pumping the
// desktop app's lines every `pause` between asks; the last status it answered.
json::Object status_until(RemoteDesktop& desktop, const std::function<bool(const json::Object&)>& done,
                          std::chrono::milliseconds patience, std::chrono::milliseconds pause);

// The newest sequence of the runtime's outbox, read page by page with `remote.outbox`.
std::int64_t newest_outbox_sequence(RunSession& session);

// Scripts `provider` for `runs` runs of one answer each, every title request answered with a title.
void answer_runs(kovra::testing::FakeProvider& provider, int runs);

}  // namespace kovra::e2e
