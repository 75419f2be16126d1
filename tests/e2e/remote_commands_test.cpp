// Relayed commands over the host socket against the real program: the loopback relay delivers
// `commands` frames, the scripted desktop app carries out the host calls as its main process
// does, and every command ends in one `receipt` frame. A command is authorized once, carried out
// once, and a copy sent again is answered from its receipt; refused copies never change it.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e/device_calls.hpp"
#include "e2e/relay_suite.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/uuid.hpp"
#include "remote_desktop.hpp"
#include "run_session.hpp"
#include "support/fake_provider.hpp"
#include "support/test_relay.hpp"

namespace kovra::e2e::remote_commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;
using kovra::testing::RelayRoute;
using kovra::testing::TestRelay;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kBootstrap =
    R"({"active_runs":[],"credentials":{"p":true},"browser":{"connected":false},"native":{"connected":false},)"
    R"("settings":{}})";
constexpr std::string_view kParent = "Start the sleeper";
constexpr std::string_view kSleeperMark = "SLEEPER-TASK";

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

std::string text_member(const json::Value& value, std::string_view name) {
  const auto* member = json::member(value, name);
  return member != nullptr && member->is_string() ? std::string(member->as_string()) : std::string();
}

// The model of every run in this suite: titles, one answer, a supervised write that waits for
// approval, or a parent that starts a helper which never finishes.
FakeReply scripted(const RecordedRequest& request) {
  const std::string& body = request.body;
  if (has(body, "conversation_title")) return FakeReply::events(answer_frames("resp_title", {R"({\"title\":\"T\"})"}));
  // The parent's own requests carry the helper's task too: the parent is told apart first.
  if (has(body, kParent)) {
    if (call_output(body, "call_sleeper")) return FakeReply::events(answer_frames("resp_parent", {"Started."}));
    return FakeReply::events(call_frames(
        "resp_spawn", {{"call_sleeper", "agent_spawn",
                        json::Object{{"name", "sleeper"}, {"task", std::string(kSleeperMark)}, {"kind", "helper"}}}}));
  }
  if (has(body, kSleeperMark)) {
    const auto frames = answer_frames("resp_sleep", {"Zzz "});
    auto reply = FakeReply::events({frames[0], frames[1]});
    reply.ending = FakeReply::Ending::stall;
    return reply;
  }
  if (has(body, "Write a note") && !call_output(body, "call_write")) {
    const json::Value write = json::Object{{"path", "note.txt"}, {"expected_hash", nullptr}, {"content", "hello"}};
    return FakeReply::events(call_frames("resp_write", {{"call_write", "write", write}}));
  }
  return FakeReply::events(answer_frames("resp_answer", {"An answer."}));
}

class RemoteCommandsE2E : public RelaySuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_->ready());
    relay_->clear_scripts();
    relay_->clear_log();
    relay_->set_ready_frame(json::Object{{"type", "ready"}, {"version", 1}, {"features", json::Array{}},
                                         {"generation", 1}});
    relay_->set_auto_synced(true);
    for (int i = 0; i < 60; ++i) provider_.push(scripted);
    folder_ = data_.path() / "work";
    fs::create_directories(folder_);
    host();
  }

  void TearDown() override {
    if (!HasFailure() || !app_) return;
    std::cerr << app_->session.program().stderr_text().substr(0, 20000) << "\n";
  }

  // A runtime on the suite's data folder, linked and hosting under a full-access grant (or, after
  // a restart, hosting as it was), its socket to the relay up.
  void host(bool enable = true) {
    app_ = std::make_unique<RelayApp>(*relay_, provider_, data_.path() / "data");
    ASSERT_TRUE(app_->session.ready()) << app_->session.program().stderr_text();
    auto& desktop = app_->desktop;
    ASSERT_EQ(outcome(desktop.link(*relay_, identity_)), R"({"linked":true})");
    identity_ = desktop.identity();
    know_device(*relay_, *identity_, "Test desktop", 3);
    desktop.answer("bootstrap", HostCallAnswer::ok(parse(kBootstrap)));
    desktop.answer("mcp.list", HostCallAnswer::ok(json::Array{}));
    desktop.answer("provider.models", HostCallAnswer::ok(parse(R"({"models":[{"id":"m1"}],"has_more":false})")));
    for (const auto* method : {"run.cancel", "approval.resolve", "conversation.execution",
                               "conversation.submission.cancel"}) {
      desktop.answer(method, HostCallAnswer::forward());
    }
    const auto sockets = relay_->sockets().size();
    if (enable) {
      const json::Value grant = parse(R"({"version":3,"revision":1,"mode":"full_access"})");
      ASSERT_EQ(outcome(desktop.call("remote.host.enable", json::Object{{"grant", grant}})), R"({"enabled":true})");
    }
    const auto status = status_until(
        desktop, [](const json::Object& s) { return s.at("connected") == true; }, 20s, 50ms);
    ASSERT_EQ(status.at("connected"), true) << json::to_string(status);
    const auto socket = relay_->wait_socket(sockets);
    ASSERT_TRUE(socket);
    socket_ = *relay_->open_socket();
    const auto configuration = desktop.call("remote.configuration", json::Object{});
    ASSERT_TRUE(configuration && configuration->as_object().contains("result")) << outcome(configuration);
    grant_revision_ = configuration->at("result").at("configuration").at("grant_revision").as_int64();
  }

  RemoteDesktop& desktop() { return app_->desktop; }
  RunSession& session() { return app_->session; }

  // A desktop request's result; null (and a failure) when it failed.
  json::Value result_of(std::string_view method, json::Object params) {
    const auto reply = desktop().call(method, std::move(params));
    if (!reply || !reply->as_object().contains("result")) {
      ADD_FAILURE() << method << ": " << outcome(reply);
      return nullptr;
    }
    return reply->at("result");
  }

  // Starts a run in a new conversation; its start reply.
  json::Object start(const std::string& prompt, bool supervised_write = false) {
    auto params = RunSession::start_params(prompt, kovra::uuid::v4());
    params["settings"].as_object()["supports_tools"] = true;
    if (supervised_write) params["permissions"].as_object()["workspace"] = folder_.string();
    const json::Value started = result_of("run.start", std::move(params));
    return started.is_object() ? started.as_object() : json::Object{};
  }

  // The conversation's title as the desktop app reads it.
  std::string title_of(const std::string& conversation) {
    const json::Value read = result_of("conversation.get", json::Object{{"id", conversation}});
    return text_member(json::member_or_null(read.is_object() ? read.as_object() : json::Object{}, "conversation"),
                       "title");
  }

  bool event_seen(const std::string& run_id, std::string_view kind, std::chrono::milliseconds patience = 30s) {
    const auto until = Clock::now() + patience;
    for (;;) {
      for (const auto& event : desktop().events()) {
        if (event.at("run_id") == json::Value(run_id) && event.at("kind") == json::Value(kind)) return true;
      }
      if (Clock::now() > until) return false;
      desktop().pump_for(40ms);
    }
  }

  // A conversation whose first run answered and ended.
  std::string answered_conversation() {
    const auto started = start("Tidy");
    if (started.empty()) return {};
    EXPECT_TRUE(event_seen(text_member(started, "run_id"), "run.finished"));
    return text_member(started, "conversation_id");
  }

  // The relay confirmed every outbox event the runtime holds now.
  void synced() {
    const auto newest = newest_outbox_sequence(session());
    const auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
      const auto device = relay_->device(identity_->id);
      const auto& seen = device->synced_sequences;
      if (std::find(seen.begin(), seen.end(), newest) != seen.end() || newest == 0) return;
      desktop().pump_for(50ms);
    }
    ADD_FAILURE() << "sequence " << newest << " never synced";
  }

  // The conversation's latest event in the outbox; null when it has none.
  json::Value latest_event(const std::string& conversation) {
    json::Value newest = nullptr;
    std::int64_t after = 0;
    for (;;) {
      const json::Value page = result_of("remote.outbox", json::Object{{"after", after}});
      if (!page.is_array() || page.as_array().empty()) return newest;
      for (const auto& entry : page.as_array()) {
        if (entry.at("conversation_id") == json::Value(conversation)) newest = entry;
        after = entry.at("sequence").as_int64();
      }
    }
  }
  std::int64_t revision(const std::string& conversation) {
    const json::Value newest = latest_event(conversation);
    return newest.is_null() ? 0 : newest.at("revision").as_int64();
  }

  json::Object command(const std::string& id, std::string_view kind, json::Value conversation, json::Object payload,
                       std::int64_t expected_revision = 0) const {
    return json::Object{{"version", 1},
                        {"command_id", id},
                        {"kind", kind},
                        {"conversation_id", std::move(conversation)},
                        {"expected_revision", expected_revision},
                        {"grant_revision", grant_revision_},
                        {"payload", std::move(payload)}};
  }

  static json::Object item(json::Object command, std::chrono::milliseconds expires_in = 2min) {
    return json::Object{{"command", std::move(command)}, {"expires_at", device_calls::rfc3339_in(expires_in)},
                        {"reconcile_only", false}};
  }

  // The receipts the runtime sent for `id`, in order.
  std::vector<json::Value> receipts(std::string_view id) const {
    std::vector<json::Value> out;
    for (auto& frame : relay_->frames_from_runtime(socket_)) {
      if (text_member(frame, "type") != "receipt") continue;
      if (text_member(frame.at("receipt"), "command_id") != id) continue;
      out.push_back(frame.at("receipt"));
    }
    return out;
  }

  // Sends `item` until a receipt beyond those already seen answers it, as the relay resends a
  // command it holds no receipt for (a copy that reaches the host while its first is still being
  // answered is skipped there); that receipt, compact.
  std::string deliver(const json::Object& sent, std::chrono::milliseconds patience = 60s) {
    const std::string id = text_member(sent.at("command"), "command_id");
    const auto known = receipts(id).size();
    const auto until = Clock::now() + patience;
    while (Clock::now() < until) {
      EXPECT_TRUE(relay_->send_commands(socket_, json::Array{sent}));
      const auto resend = Clock::now() + 3s;
      while (Clock::now() < resend) {
        const auto seen = receipts(id);
        if (seen.size() > known) return json::to_string(seen[known]);
        desktop().pump_for(30ms);
      }
    }
    return "no receipt";
  }

  std::string receipt(const std::string& id, std::string_view status, const json::Value& result,
                      const json::Value& error) const {
    return json::to_string(json::Object{{"command_id", id}, {"status", status}, {"result", result}, {"error", error}});
  }

  std::size_t host_calls(std::string_view method) const { return desktop_const().host_calls_of(method).size(); }

  // A supervised run whose model wants to write note.txt, waiting for the person's answer.
  json::Object waiting_write() {
    auto started = start("Write a note", true);
    if (started.empty()) return started;
    EXPECT_TRUE(event_seen(text_member(started, "run_id"), "approval.required"));
    return started;
  }

  // The pending approval of `conversation` as the desktop app reads it.
  json::Value pending_approval(const std::string& conversation) {
    const json::Value execution = result_of("conversation.execution", json::Object{{"id", conversation}});
    return execution.is_object() ? execution.at("approval") : json::Value(nullptr);
  }

  // The state of the parent's agent card `name`; "<none>" without one.
  std::string agent_state(const std::string& parent, std::string_view name, std::string* session_id = nullptr) {
    const json::Value read = result_of("conversation.get", json::Object{{"id", parent}});
    if (!read.is_object()) return "<none>";
    for (const auto& card : read.at("agents").as_array()) {
      if (card.at("name") != json::Value(name)) continue;
      if (session_id != nullptr) *session_id = text_member(card, "session_id");
      return text_member(card, "state");
    }
    return "<none>";
  }

  bool eventually(const std::function<bool()>& done, std::chrono::milliseconds patience = 20s) {
    const auto until = Clock::now() + patience;
    while (!done()) {
      if (Clock::now() > until) return false;
      desktop().pump_for(100ms);
    }
    return true;
  }

  std::string runtime_log() const {
    std::stringstream all;
    for (const auto* file : {"runtime.log.2", "runtime.log.1", "runtime.log"}) {
      std::ifstream in(data_.path() / "data" / "logs" / file);
      if (in) all << in.rdbuf();
    }
    return all.str();
  }

  std::string note() const {
    std::ifstream in(folder_ / "note.txt");
    return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("<none>");
  }
  const RemoteDesktop& desktop_const() const { return app_->desktop; }

  FakeProvider provider_;
  TempDir data_;
  fs::path folder_;
  std::unique_ptr<RelayApp> app_;
  std::optional<kovra::testing::RelayIdentity> identity_;
  std::uint64_t socket_ = 0;
  std::int64_t grant_revision_ = 0;
};


TEST_F(RemoteCommandsE2E, ARenameIsAuthorizedAppliedOnceAndItsReceiptAnswersEveryCopy) {
  const std::string conversation = answered_conversation();
  ASSERT_FALSE(conversation.empty());
  synced();
  const std::string id = kovra::uuid::v4();
  const auto rename = item(command(id, "conversation.rename", json::Value(conversation),
                                   json::Object{{"title", "Renamed"}},
                                   revision(conversation)));
  relay_->clear_log();
  const std::string applied = deliver(rename);
  const auto answer = parse(applied);
  ASSERT_TRUE(answer.is_object()) << applied;
  EXPECT_EQ(text_member(answer, "status"), "applied") << applied;
  EXPECT_EQ(answer.at("result").at("id"), json::Value(conversation)) << applied;
  EXPECT_TRUE(answer.at("error").is_null()) << applied;
  // The relay was asked before anything was done, and the receipt came after its answer.
  const auto asked = relay_->requests(RelayRoute::authorize);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, "/remote/hosts/" + identity_->id + "/commands/" + id + "/authorize");
  EXPECT_EQ(asked[0].body, "{}");
  EXPECT_EQ(asked[0].status, 200);
  EXPECT_TRUE(asked[0].is_signed);
  EXPECT_EQ(title_of(conversation), "Renamed");

  // Sent again: the same receipt, no second authorization.
  EXPECT_EQ(deliver(rename), applied);
  EXPECT_EQ(relay_->count(RelayRoute::authorize), 1u);
  // The same id with another title is refused as a conflict, and the stored receipt stands.
  const auto other = item(command(id, "conversation.rename", json::Value(conversation),
                                  json::Object{{"title", "Other"}},
                                  revision(conversation)));
  EXPECT_EQ(deliver(other), receipt(id, "rejected", nullptr, "remote_command_conflict"));
  EXPECT_EQ(deliver(rename), applied);
  EXPECT_EQ(relay_->count(RelayRoute::authorize), 1u);

  // A cancel of a run that cannot exist may still have reached something: left uncertain. Two
  // copies in one frame make one task and one receipt.
  const std::string cancel_id = kovra::uuid::v4();
  const auto cancel = item(command(cancel_id, "run.cancel", json::Value(conversation), json::Object{{"run_id", "x"}}));
  ASSERT_TRUE(relay_->send_commands(socket_, json::Array{cancel, cancel}));
  const std::string uncertain = receipt(cancel_id, "uncertain", nullptr, "remote_outcome_requires_reconciliation");
  ASSERT_TRUE(eventually([&] { return !receipts(cancel_id).empty(); }));
  desktop().pump_for(500ms);
  ASSERT_EQ(receipts(cancel_id).size(), 1u);
  EXPECT_EQ(json::to_string(receipts(cancel_id)[0]), uncertain);
  EXPECT_EQ(host_calls("run.cancel"), 0u);
  EXPECT_EQ(relay_->count(RelayRoute::authorize), 2u);

  // A reconcile-only item is answered from the record and admits nothing: the uncertain receipt
  // for an id never seen.
  auto recorded = rename;
  recorded["reconcile_only"] = true;
  EXPECT_EQ(deliver(recorded), applied);
  const std::string unseen = kovra::uuid::v4();
  auto never_seen = item(command(unseen, "conversation.rename", json::Value(conversation),
                                 json::Object{{"title", "Unseen"}}, revision(conversation)));
  never_seen["reconcile_only"] = true;
  EXPECT_EQ(deliver(never_seen), receipt(unseen, "uncertain", nullptr, "remote_outcome_requires_reconciliation"));
  EXPECT_EQ(relay_->count(RelayRoute::authorize), 2u);
  EXPECT_EQ(title_of(conversation), "Renamed");
}

// Each kind carried out once: the receipt says "applied" with what was done, the effect is there,
// and a copy sent again is answered from the receipt with nothing run a second time.
TEST_F(RemoteCommandsE2E, EachKindIsCarriedOutOnceWithItsReceipt) {
  struct Prepared {
    std::string conversation;
    json::Object payload;
    std::int64_t expected_revision = 0;
  };
  struct Case {
    std::string name;
    std::string kind;
    std::function<Prepared()> prepare;
    std::string host_call;  // the desktop request that carries it out; empty: in process
    std::function<bool(const Prepared&)> done;
  };
  std::string run_id;
  const auto approval_case = [&](bool with_scheme) {
    return [&, with_scheme] {
      const auto started = waiting_write();
      run_id = text_member(started, "run_id");
      const std::string conversation = text_member(started, "conversation_id");
      const json::Value approval = pending_approval(conversation);
      json::Object payload{{"agent", nullptr}, {"approval_id", approval.at("id")}, {"run_id", run_id},
                           {"approved", true}};
      if (with_scheme) {
        payload["action_hash"] = approval.at("action_hash");
        payload["action_hash_scheme"] = approval.at("action_hash_scheme");
      } else {
        payload["action_hash"] = kovra::sha256_hex(json::to_string(approval.at("action")));
      }
      return Prepared{conversation, std::move(payload)};
    };
  };
  const auto wrote_note = [&](const Prepared&) {
    return event_seen(run_id, "run.finished") && note() == "hello";
  };
  const std::vector<Case> cases = {
      {"archive", "conversation.archive",
       [&] {
         const std::string conversation = answered_conversation();
         synced();
         return Prepared{conversation, json::Object{{"archived", true}}, revision(conversation)};
       },
       "",
       [&](const Prepared& p) {
         const std::string last = json::to_string(latest_event(p.conversation));
         EXPECT_TRUE(has(last, R"("archived":true)")) << last;
         return has(last, R"("archived":true)");
       }},
      {"delete", "conversation.delete",
       [&] {
         const std::string conversation = answered_conversation();
         synced();
         return Prepared{conversation, json::Object{{"confirmed", true}}, revision(conversation)};
       },
       "",
       [&](const Prepared& p) {
         const auto read = desktop().call("conversation.get", json::Object{{"id", p.conversation}});
         return read && read->as_object().contains("error");
       }},
      {"agent.stop", "agent.stop",
       [&] {
         const auto started = start(std::string(kParent));
         const std::string parent = text_member(started, "conversation_id");
         std::string sleeper;
         EXPECT_TRUE(eventually([&] { return agent_state(parent, "sleeper", &sleeper) == "running"; }));
         return Prepared{parent, json::Object{{"agent", sleeper}}};
       },
       "",
       [&](const Prepared& p) {
         return eventually([&] { return agent_state(p.conversation, "sleeper") == "cancelled"; });
       }},
      {"run.cancel of a live run", "run.cancel",
       [&] {
         const auto started = waiting_write();
         run_id = text_member(started, "run_id");
         return Prepared{text_member(started, "conversation_id"), json::Object{{"run_id", run_id}}};
       },
       "run.cancel", [&](const Prepared&) { return event_seen(run_id, "run.finished") && note() == "<none>"; }},
      {"approval.resolve under the action hash's scheme", "approval.resolve", approval_case(true), "approval.resolve",
       wrote_note},
      {"approval.resolve with the action's own hash", "approval.resolve", approval_case(false), "approval.resolve",
       wrote_note},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(folder_ / "note.txt");
    const Prepared prepared = c.prepare();
    ASSERT_FALSE(prepared.conversation.empty());
    const std::string id = kovra::uuid::v4();
    const auto sent = item(command(id, c.kind, json::Value(prepared.conversation), prepared.payload,
                                   prepared.expected_revision));
    const auto authorized = relay_->count(RelayRoute::authorize);
    const auto calls = c.host_call.empty() ? 0 : host_calls(c.host_call);
    const std::string answered = deliver(sent);
    const auto receipt = parse(answered);
    ASSERT_TRUE(receipt.is_object()) << answered;
    EXPECT_EQ(text_member(receipt, "status"), "applied") << answered;
    EXPECT_TRUE(receipt.at("error").is_null()) << answered;
    EXPECT_EQ(relay_->count(RelayRoute::authorize), authorized + 1);
    if (!c.host_call.empty()) {
      EXPECT_EQ(host_calls(c.host_call), calls + 1);
    }
    EXPECT_TRUE(c.done(prepared)) << answered;

    EXPECT_EQ(deliver(sent), answered);
    EXPECT_EQ(relay_->count(RelayRoute::authorize), authorized + 1);
    if (!c.host_call.empty()) {
      EXPECT_EQ(host_calls(c.host_call), calls + 1);
    }
  }
}

// A kind outside the contract ends the session before anything runs, later items of its frame
// included; a command under another grant revision, or past its expiry, is refused with nothing
// changed and nothing authorized.
TEST_F(RemoteCommandsE2E, CommandsOutsideTheContractOrTheGrantRunNothing) {
  const std::string conversation = answered_conversation();
  ASSERT_FALSE(conversation.empty());
  synced();
  const std::int64_t seen = revision(conversation);
  const auto title = [&] { return title_of(conversation); };
  const std::string before = title();
  const auto rename = [&](const std::string& id) {
    return command(id, "conversation.rename", json::Value(conversation), json::Object{{"title", "Renamed"}}, seen);
  };

  for (const std::string kind : {"mcp.add", "remote.link"}) {
    SCOPED_TRACE(kind);
    const std::string bad = kovra::uuid::v4();
    const std::string after = kovra::uuid::v4();
    auto outside = rename(bad);
    outside["kind"] = kind;
    const auto sockets = relay_->sockets().size();
    ASSERT_TRUE(relay_->send_commands(socket_, json::Array{item(std::move(outside)), item(rename(after))}));
    ASSERT_TRUE(relay_->wait_closed(socket_));
    const auto next = relay_->wait_socket(sockets);
    ASSERT_TRUE(next);
    socket_ = *next;
    const auto status = status_until(
        desktop(), [](const json::Object& s) { return s.at("connected") == true; }, 20s, 50ms);
    ASSERT_EQ(status.at("connected"), true) << json::to_string(status);
    for (const auto& frame : relay_->frames_from_runtime()) EXPECT_NE(text_member(frame, "type"), "receipt");
    EXPECT_EQ(relay_->count(RelayRoute::authorize), 0u);
    EXPECT_EQ(title(), before);
  }
  const std::string log = runtime_log();
  EXPECT_TRUE(has(log, "remote_frame_failed") && has(log, "remote_protocol_unsupported")) << log.substr(0, 4000);

  struct Case {
    std::string name;
    std::function<json::Object(const std::string& id)> item;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another grant revision",
       [&](const std::string& id) {
         auto changed = rename(id);
         changed["grant_revision"] = grant_revision_ + 1;
         return item(std::move(changed));
       },
       "remote_grant_changed"},
      {"expired", [&](const std::string& id) { return item(rename(id), -1s); }, "remote_command_expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = kovra::uuid::v4();
    const auto sent = c.item(id);
    EXPECT_EQ(deliver(sent), receipt(id, "rejected", nullptr, json::Value(c.error)));
    // Nothing was recorded under the id: a copy is refused the same way.
    EXPECT_EQ(deliver(sent), receipt(id, "rejected", nullptr, json::Value(c.error)));
    EXPECT_EQ(relay_->count(RelayRoute::authorize), 0u);
    EXPECT_EQ(title(), before);
    EXPECT_EQ(revision(conversation), seen);
  }
}

// While a command waits for the desktop app, the next ones wait behind it in their order; a cancel
// never waits, so it can end what a queued or running command started.
TEST_F(RemoteCommandsE2E, ACancelPassesCommandsQueuedBehindAWaitingHostCall) {
  const std::string conversation = answered_conversation();
  ASSERT_FALSE(conversation.empty());
  synced();
  const std::string first_title = title_of(conversation);
  const auto started = waiting_write();
  const std::string run_id = text_member(started, "run_id");
  ASSERT_FALSE(run_id.empty());

  desktop().answer_once("conversation.execution", HostCallAnswer::never());
  const std::string approve_id = kovra::uuid::v4();
  const json::Object approval{{"agent", nullptr}, {"approval_id", kovra::uuid::v4()}, {"run_id", kovra::uuid::v4()},
                              {"approved", true}};
  ASSERT_TRUE(relay_->send_commands(
      socket_, json::Array{item(command(approve_id, "approval.resolve", json::Value(conversation), approval))}));
  const auto reads_execution = [](const json::Value& line) {
    const auto* call = json::member(line, "host_call");
    return call != nullptr && text_member(*call, "method") == "conversation.execution";
  };
  ASSERT_TRUE(desktop().read_until(reads_execution, 20s));
  const std::string rename_id = kovra::uuid::v4();
  ASSERT_TRUE(relay_->send_commands(
      socket_, json::Array{item(command(rename_id, "conversation.rename", json::Value(conversation),
                                        json::Object{{"title", "Renamed"}}, revision(conversation)))}));

  const std::string cancel_id = kovra::uuid::v4();
  const auto cancelled = parse(deliver(
      item(command(cancel_id, "run.cancel", json::Value(text_member(started, "conversation_id")),
                   json::Object{{"run_id", run_id}}))));
  EXPECT_EQ(text_member(cancelled, "status"), "applied") << json::to_string(cancelled);
  EXPECT_TRUE(event_seen(run_id, "run.finished"));
  EXPECT_TRUE(receipts(approve_id).empty());
  EXPECT_TRUE(receipts(rename_id).empty());
  EXPECT_EQ(title_of(conversation), first_title);

  // The desktop app's answer frees the lock: the waiting command fails with a text that is no
  // remote code, then the rename queued behind it applies.
  const auto asked = desktop().host_calls_of("conversation.execution");
  ASSERT_FALSE(asked.empty());
  ASSERT_TRUE(desktop().resolve(asked.back().nonce, false, "desktop window closed"));
  ASSERT_TRUE(eventually([&] { return !receipts(rename_id).empty(); }));
  EXPECT_EQ(json::to_string(receipts(approve_id).at(0)),
            receipt(approve_id, "rejected", nullptr, "remote_command_failed"));
  EXPECT_EQ(text_member(receipts(rename_id).at(0), "status"), "applied");
  EXPECT_EQ(title_of(conversation), "Renamed");
  std::vector<std::string> order;
  for (const auto& frame : relay_->frames_from_runtime(socket_)) {
    if (text_member(frame, "type") == "receipt") order.push_back(text_member(frame.at("receipt"), "command_id"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{cancel_id, approve_id, rename_id}));
}

// Killed while the desktop app carries out a command's host call: after the restart the relay's
// copy is answered from the receipt left "accepted", and nothing is carried out again.
TEST_F(RemoteCommandsE2E, ACommandCutByAKillIsAnsweredAndNeverCarriedOutAgain) {
  const auto started = waiting_write();
  const std::string run_id = text_member(started, "run_id");
  const std::string conversation = text_member(started, "conversation_id");
  ASSERT_FALSE(run_id.empty());
  desktop().answer("run.cancel", HostCallAnswer::never());
  const std::string id = kovra::uuid::v4();
  const auto sent = item(command(id, "run.cancel", json::Value(conversation), json::Object{{"run_id", run_id}}));
  ASSERT_TRUE(relay_->send_commands(socket_, json::Array{sent}));
  const auto asks_cancel = [](const json::Value& line) {
    const auto* call = json::member(line, "host_call");
    return call != nullptr && text_member(*call, "method") == "run.cancel";
  };
  ASSERT_TRUE(desktop().read_until(asks_cancel, 20s));
  session().program().kill();
  app_.reset();

  host(false);
  const std::string uncertain = receipt(id, "uncertain", nullptr, "remote_outcome_requires_reconciliation");
  EXPECT_EQ(deliver(sent), uncertain);
  EXPECT_EQ(deliver(sent), uncertain);
  EXPECT_EQ(host_calls("run.cancel"), 0u);
  EXPECT_EQ(relay_->count(RelayRoute::authorize), 1u);
  const json::Value stored = result_of("remote.lookup", json::Object{{"command", sent.at("command")}});
  EXPECT_EQ(text_member(stored, "status"), "accepted") << json::to_string(stored);
}

}  // namespace
}  // namespace kovra::e2e::remote_commands
