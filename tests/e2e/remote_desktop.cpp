// The scripted desktop app: answers host calls from a script while the test reads the runtime's
// lines, and keeps what the remote link told it.

#include "e2e/remote_desktop.hpp"

#include <fstream>

#include "kovra/base/ascii.hpp"

namespace kovra::e2e {
namespace {

// The pointer borrows from the line, so it is good only while that line lives. Null covers both a
// missing member and one that is not an object.
const json::Object* member_object(const json::Value& line, std::string_view name) {
  if (!line.is_object()) return nullptr;
  const auto* member = line.as_object().if_contains(name);
  return member != nullptr && member->is_object() ? &member->as_object() : nullptr;
}

// Missing and non-string members both come back empty, so a caller cannot tell them from a member
// that holds an empty string.
std::string string_member(const json::Object& object, std::string_view name) {
  const auto* member = object.if_contains(name);
  return member != nullptr && member->is_string() ? std::string(member->as_string()) : std::string();
}

}  // namespace

// Sets no kind, so it depends on Kind::ok being the default of a new HostCallAnswer.
HostCallAnswer HostCallAnswer::ok(json::Value result) {
  HostCallAnswer answer;
  answer.result = std::move(result);
  return answer;
}

HostCallAnswer HostCallAnswer::fail(std::string error) {
  HostCallAnswer answer;
  answer.kind = Kind::error;
  answer.error = std::move(error);
  return answer;
}

// The error text stays empty, which makes send_resolve leave the "error" key out altogether.
HostCallAnswer HostCallAnswer::fail_without_text() {
  HostCallAnswer answer;
  answer.kind = Kind::error;
  return answer;
}

// Nothing is sent for such a call, and it stays open until the test settles it by nonce through
// resolve().
HostCallAnswer HostCallAnswer::never() {
  HostCallAnswer answer;
  answer.kind = Kind::never;
  return answer;
}

// The runtime gets the same method and params back as a request, and its reply to that becomes the
// answer to the host call.
HostCallAnswer HostCallAnswer::forward() {
  HostCallAnswer answer;
  answer.kind = Kind::forward;
  return answer;
}

std::vector<std::string> relay_environment(const kovra::testing::TestRelay& relay) {
  return {relay.ssl_cert_file_env()};
}

std::unique_ptr<RuntimeProcess> relay_runtime(const kovra::testing::TestRelay& relay, std::vector<std::string> env) {
  auto all = relay_environment(relay);
  all.insert(all.end(), env.begin(), env.end());
  return std::make_unique<RuntimeProcess>(std::vector<std::string>{}, std::move(all));
}

json::Object link_params(const kovra::testing::TestRelay& relay, const kovra::testing::RelayIdentity& identity,
                         std::string socket_url) {
  json::Object params;
  params["endpoint"] = relay.endpoint();
  params["token"] = relay.token();
  params["socket_url"] = socket_url.empty() ? relay.ws_url() : std::move(socket_url);
  // The two texts are joined as they are, so any slash between them has to come from the endpoint.
  params["base"] = relay.endpoint() + "remote";
  params["name"] = "Test desktop";
  params["platform"] = "linux";
  params["identity"] = identity.to_json();
  return params;
}

// Gathers the values from the relay's record so far, so call it after the traffic under test. The
// private key must be longer than 24 characters: a shorter one makes substr throw, and exactly 24
// gives an empty string, which is found in any text.
std::vector<std::string> link_secrets(const kovra::testing::TestRelay& relay,
                                      const kovra::testing::RelayIdentity& identity) {
  using kovra::testing::RelayFrame;
  // The seed's text starts past the DER header every key shares.
  std::vector<std::string> secrets = {relay.token(), identity.private_key, identity.private_key.substr(24)};
  for (const auto& request : relay.requests()) {
    if (auto signature = request.header("X-Remote-Signature")) secrets.push_back(*signature);
  }
  for (const auto& frame : relay.frames()) {
    // The prefix match is exact: a frame with a space after the brace, or with another key first,
    // is passed over.
    if (frame.kind != RelayFrame::Kind::from_runtime || frame.text.rfind(R"({"ticket":")", 0) != 0) continue;
    // The whole frame catches a log that copied it verbatim, and the bare ticket added below
    // catches one that logged only the value.
    secrets.push_back(frame.text);
    if (auto hello = json::parse(frame.text); hello && hello->is_object()) {
      if (const auto* ticket = hello->as_object().if_contains("ticket"); ticket != nullptr && ticket->is_string()) {
        secrets.emplace_back(ticket->as_string());
      }
    }
  }
  return secrets;
}

std::vector<std::string> leaked_secrets(const std::filesystem::path& data_dir, const kovra::testing::TestRelay& relay,
                                        const kovra::testing::RelayIdentity& identity) {
  std::string text;
  std::error_code failed;
  // With the error code given, a missing logs directory yields no entries instead of throwing. An
  // empty result can therefore also mean that nothing was logged.
  for (const auto& entry : std::filesystem::directory_iterator(data_dir / "logs", failed)) {
    std::ifstream in(entry.path(), std::ios::binary);
    text.append(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> leaked;
  for (const auto& secret : link_secrets(relay, identity)) {
    // Only the first 12 characters are reported, enough to tell which secret it was without
    // repeating all of it in the test's output.
    if (text.find(secret) != std::string::npos) leaked.push_back(secret.substr(0, 12) + "…");
  }
  // Header names may be written in any case, so the text is lowered before the search.
  if (ascii::to_lower(text).find("x-remote-") != std::string::npos) leaked.emplace_back("X-Remote-");
  return leaked;
}

RemoteDesktop::RemoteDesktop(RunSession& session) : session_(&session) {}

void RemoteDesktop::answer(const std::string& method, HostCallAnswer answer) { standing_[method] = std::move(answer); }

// Queued answers are used up in the order they were added, one per call, ahead of those from
// answer_with() and answer().
void RemoteDesktop::answer_once(const std::string& method, HostCallAnswer answer) {
  once_[method].push_back(std::move(answer));
}

void RemoteDesktop::answer_with(const std::string& method,
                                std::function<HostCallAnswer(const json::Value& params)> answerer) {
  answerers_[method] = std::move(answerer);
}

// Looks for a queued answer, then a function, then a standing answer, and falls back to success
// with an empty object. With A and B queued and C standing, four calls get A, B, C, C.
HostCallAnswer RemoteDesktop::answer_for(const std::string& method, const json::Value& params) {
  // A drained queue keeps its map entry, so finding the method is not enough.
  if (auto queued = once_.find(method); queued != once_.end() && !queued->second.empty()) {
    HostCallAnswer answer = std::move(queued->second.front());
    queued->second.pop_front();
    return answer;
  }
  if (const auto answerer = answerers_.find(method); answerer != answerers_.end()) return answerer->second(params);
  if (const auto standing = standing_.find(method); standing != standing_.end()) return standing->second;
  return HostCallAnswer::ok(json::Object{});
}

void RemoteDesktop::answer_host_call(HostCallSeen& call) {
  const HostCallAnswer answer = answer_for(call.method, call.params);
  if (answer.kind == HostCallAnswer::Kind::never) return;
  if (answer.kind == HostCallAnswer::Kind::forward) {
    // One counter numbers the forward, resolve and desktop ids, so a number is not used twice. The
    // nonce is filed under this id for settle_forwarded to find when the reply is read.
    call.forwarded_as = "forward-" + std::to_string(++next_id_);
    forwarded_[call.forwarded_as] = call.nonce;
    session_->program().send(request(call.forwarded_as, call.method, call.params));
    return;
  }
  send_resolve(call, answer);
}

void RemoteDesktop::send_resolve(HostCallSeen& call, const HostCallAnswer& answer) {
  json::Object params;
  params["nonce"] = call.nonce;
  params["ok"] = answer.kind == HostCallAnswer::Kind::ok;
  if (answer.kind == HostCallAnswer::Kind::ok) {
    params["result"] = answer.result;
  } else {
    // A failure can carry a result, an error text, both or neither.
    if (answer.error_result) params["result"] = *answer.error_result;
    if (!answer.error.empty()) params["error"] = answer.error;
  }
  // The resolve's own reply comes back as a line like any other and is read in turn.
  const std::string id = "resolve-" + std::to_string(++next_id_);
  session_->program().send(request(id, "host.call.resolve", std::move(params)));
  // Records that the resolve went out, not that the runtime accepted it, since its reply is not
  // checked here.
  call.answered = true;
}

// Returns true when the line was the reply to a forwarded call, which tells observe() to look no
// further.
bool RemoteDesktop::settle_forwarded(const json::Value& line) {
  if (!line.is_object()) return false;
  const auto* id = line.as_object().if_contains("id");
  if (id == nullptr || !id->is_string()) return false;
  const auto waiting = forwarded_.find(std::string(id->as_string()));
  if (waiting == forwarded_.end()) return false;
  // Copied because the erase below destroys the map entry. Erasing first also means that one
  // forwarded id is settled only once.
  const std::string nonce = waiting->second;
  forwarded_.erase(waiting);
  for (auto& call : host_calls_) {
    if (call.nonce != nonce) continue;
    const auto& reply = line.as_object();
    if (const auto* result = reply.if_contains("result")) {
      send_resolve(call, HostCallAnswer::ok(*result));
    } else {
      const auto* error = member_object(line, "error");
      std::string text = error != nullptr ? string_member(*error, "message") : std::string();
      // The code stands in when the error has no message. If both are missing the text stays empty
      // and the resolve carries no "error" key.
      if (text.empty() && error != nullptr) text = string_member(*error, "code");
      send_resolve(call, HostCallAnswer::fail(std::move(text)));
    }
    return true;
  }
  return true;
}

void RemoteDesktop::observe(const json::Value& line) {
  if (settle_forwarded(line)) return;
  if (const auto* call = member_object(line, "host_call")) {
    HostCallSeen seen;
    seen.nonce = string_member(*call, "nonce");
    seen.method = string_member(*call, "method");
    if (const auto* params = call->if_contains("params")) seen.params = *params;
    // Stored before it is answered, so that forwarded_as and answered are set on the kept record
    // and not on a local copy.
    host_calls_.push_back(std::move(seen));
    answer_host_call(host_calls_.back());
    return;
  }
  if (const auto* changed = member_object(line, "remote_changed")) remote_changes_.push_back(*changed);
}

// Each line is observed before done sees it, so host calls are answered while the test waits for
// something else, and done can test state that observe() has just changed.
std::optional<json::Value> RemoteDesktop::read_until(const std::function<bool(const json::Value&)>& done,
                                                     std::chrono::milliseconds quiet) {
  return session_->read_until(
      [&](const json::Value& line) {
        observe(line);
        return done(line);
      },
      quiet);
}

// Matches on the id alone, so an error reply is returned like a successful one. Empty means that
// the request could not be sent or that no reply was read.
std::optional<json::Value> RemoteDesktop::call(std::string_view method, json::Value params,
                                               std::chrono::milliseconds quiet) {
  const std::string id = "desktop-" + std::to_string(++next_id_);
  if (!session_->program().send(request(id, method, std::move(params)))) return std::nullopt;
  return read_until(
      [&id](const json::Value& line) {
        if (!line.is_object()) return false;
        const auto* member = line.as_object().if_contains("id");
        return member != nullptr && member->is_string() && member->as_string() == id;
      },
      quiet);
}

// Returns false when reading stops and the runtime has exited, true otherwise.
bool RemoteDesktop::pump_for(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  for (;;) {
    // Measured against a fixed end, so a busy stream cannot stretch the wait: of 100 ms, a line at
    // 30 ms leaves 70 for the next read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    const auto line = session_->read_until(
        [&](const json::Value& read) {
          observe(read);
          return true;
        },
        left);
    if (!line) return !session_->program().wait_exit(0ms).has_value();
  }
}

// Here known is how many changes the caller has already seen, and the result is the first one
// after those, not the newest. With known at 2 and four stored, the third is returned at once
// without reading.
std::optional<json::Object> RemoteDesktop::wait_remote_changed(std::size_t known, std::chrono::milliseconds quiet) {
  if (remote_changes_.size() > known) return remote_changes_[known];
  const auto line = read_until([&](const json::Value&) { return remote_changes_.size() > known; }, quiet);
  if (!line) return std::nullopt;
  return remote_changes_[known];
}

// The last argument goes out as "result" or as "error" depending on ok. The stored HostCallSeen is
// not marked answered by this path.
std::optional<json::Value> RemoteDesktop::resolve(const std::string& nonce, bool ok, json::Value result_or_error) {
  json::Object params;
  params["nonce"] = nonce;
  params["ok"] = ok;
  params[ok ? "result" : "error"] = std::move(result_or_error);
  return call("host.call.resolve", std::move(params));
}

std::optional<json::Value> RemoteDesktop::link(const kovra::testing::TestRelay& relay,
                                               std::optional<kovra::testing::RelayIdentity> identity,
                                               std::string socket_url) {
  // Kept before the params are built from it, and a later link() replaces it.
  identity_ = identity ? std::move(*identity) : kovra::testing::RelayIdentity::generate();
  return call("remote.link", link_params(relay, *identity_, std::move(socket_url)));
}

// Returns copies, so a call answered later does not change in a list taken earlier.
std::vector<HostCallSeen> RemoteDesktop::host_calls_of(std::string_view method) const {
  std::vector<HostCallSeen> out;
  for (const auto& call : host_calls_) {
    if (call.method == method) out.push_back(call);
  }
  return out;
}

// Includes the replies to resolves and forwarded requests, not just those to call().
std::vector<json::Value> RemoteDesktop::replies() const {
  std::vector<json::Value> out;
  for (const auto& line : session_->lines_seen()) {
    if (line.is_object() && line.as_object().contains("id")) out.push_back(line);
  }
  return out;
}

// The reply must be an object with either a result or an error holding a code and a message,
// otherwise the access throws.
std::string outcome(const std::optional<json::Value>& reply) {
  if (!reply) return "no reply";
  const auto& line = reply->as_object();
  if (const auto* result = line.if_contains("result")) return json::to_string(*result);
  const auto& error = line.at("error").as_object();
  return "error " + text_of(error.at("code")) + ": " + text_of(error.at("message"));
}

void know_device(kovra::testing::TestRelay& relay, const kovra::testing::RelayIdentity& identity,
                 const std::string& name, std::int64_t revision) {
  // A device the relay already has is left alone, even if its name or revision differs from those
  // given.
  if (relay.device(identity.id)) return;
  kovra::testing::RelayDevice device;
  device.id = identity.id;
  device.name = name;
  device.platform = "linux";
  device.public_key = identity.public_key;
  device.revision = revision;
  relay.put_device(device);
}

// Asks at least once, whatever the patience. The returned status may not satisfy done, after a
// timeout or a failed call, and is empty if the first call failed, so callers must check it.
json::Object status_until(RemoteDesktop& desktop, const std::function<bool(const json::Object&)>& done,
                          std::chrono::milliseconds patience, std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + patience;
  json::Object last;
  for (;;) {
    const auto reply = desktop.call("remote.host.status", json::Object{});
    if (!reply || !reply->as_object().contains("result")) return last;
    last = reply->as_object().at("result").as_object();
    if (done(last) || std::chrono::steady_clock::now() > until) return last;
    // Pumping instead of sleeping keeps host calls answered between two polls.
    desktop.pump_for(pause);
  }
}

// Walks the outbox page by page until one is empty. A page ending at 3 makes the next request ask
// after 3, and if that is empty the result is 3. This needs ascending pages that exclude the given
// sequence, or the loop would not end. An empty outbox gives 0.
std::int64_t newest_outbox_sequence(RunSession& session) {
  std::int64_t after = 0;
  for (;;) {
    auto reply = session.call("remote.outbox", json::Object{{"after", after}});
    if (!reply || !reply->as_object().contains("result")) return after;
    const auto& page = reply->at("result").as_array();
    if (page.empty()) return after;
    after = page.back().at("sequence").as_int64();
  }
}

void answer_runs(kovra::testing::FakeProvider& provider, int runs) {
  // Two replies are queued per run, one for the answer and one for the title, so 3 runs queue 6.
  // Each picks its content from the request body, so the order of the two requests does not
  // matter.
  for (int i = 0; i < runs * 2; ++i) {
    provider.push([](const kovra::testing::RecordedRequest& request) {
      if (request.body.find("conversation_title") != std::string::npos) {
        // The raw literal keeps its backslashes, so the text is already escaped as the inside of a
        // JSON string.
        return kovra::testing::FakeReply::events(answer_frames("resp_title", {R"({\"title\":\"T\"})"}));
      }
      return kovra::testing::FakeReply::events(answer_frames("resp_answer", {"An answer."}));
    });
  }
}

}  // namespace kovra::e2e
