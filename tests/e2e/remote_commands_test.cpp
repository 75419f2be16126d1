// Relayed commands over the host socket against the real program: the loopback relay delivers
// `commands` frames, the scripted desktop app carries out the host calls as its main process
// does, and every command ends in one `receipt` frame. A command is authorized once, carried out
// once, and a copy sent again is answered from its receipt; refused copies never change it.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "e2e/device_calls.hpp"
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

bool has(const std::string& body, std::string_view text) { return body.find(text) != std::string::npos; }

// The model of every run in this suite: titles, one answer, a supervised write that waits for
// approval, or a parent that starts a helper which never finishes.
FakeReply scripted(const RecordedRequest& request) {
  const std::string& body = request.body;
  if (has(body, "conversation_title")) return FakeReply::events(answer_frames("resp_title", {R"({\"title\":\"T\"})"}));
  if (has(body, kSleeperMark)) {
    const auto frames = answer_frames("resp_sleep", {"Zzz "});
    auto reply = FakeReply::events({frames[0], frames[1]});
    reply.ending = FakeReply::Ending::stall;
    return reply;
  }
  if (has(body, kParent) && !call_output(body, "call_sleeper")) {
    return FakeReply::events(call_frames(
        "resp_spawn", {{"call_sleeper", "agent_spawn",
                        json::Object{{"name", "sleeper"}, {"task", std::string(kSleeperMark)}, {"kind", "helper"}}}}));
  }
  if (has(body, "Write a note") && !call_output(body, "call_write")) {
    const json::Value write = json::Object{{"path", "note.txt"}, {"expected_hash", nullptr}, {"content", "hello"}};
    return FakeReply::events(call_frames("resp_write", {{"call_write", "write", write}}));
  }
  return FakeReply::events(answer_frames("resp_answer", {"An answer."}));
}

class RemoteCommandsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay_ = new TestRelay(); }
  static void TearDownTestSuite() {
    delete relay_;
    relay_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(relay_->ready());
    relay_->clear_scripts();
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

  // A runtime on the suite's data folder, linked and hosting under a full-access grant, its
  // socket to the relay up.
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
    const auto socket = relay_->wait_socket(enable ? sockets : 0);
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

  // The conversation's latest event revision in the outbox.
  std::int64_t revision(const std::string& conversation) {
    std::int64_t newest = 0;
    std::int64_t after = 0;
    for (;;) {
      const json::Value page = result_of("remote.outbox", json::Object{{"after", after}});
      if (!page.is_array() || page.as_array().empty()) return newest;
      for (const auto& entry : page.as_array()) {
        if (entry.at("conversation_id") == json::Value(conversation)) newest = entry.at("revision").as_int64();
        after = entry.at("sequence").as_int64();
      }
    }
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
  const RemoteDesktop& desktop_const() const { return app_->desktop; }

  static TestRelay* relay_;
  FakeProvider provider_;
  TempDir data_;
  fs::path folder_;
  std::unique_ptr<RelayApp> app_;
  std::optional<kovra::testing::RelayIdentity> identity_;
  std::uint64_t socket_ = 0;
  std::int64_t grant_revision_ = 0;
};

TestRelay* RemoteCommandsE2E::relay_ = nullptr;

TEST_F(RemoteCommandsE2E, ARenameIsAuthorizedAppliedOnceAndItsReceiptAnswersEveryCopy) {
  const std::string conversation = answered_conversation();
  ASSERT_FALSE(conversation.empty());
  synced();
  const std::string id = kovra::uuid::v4();
  const auto rename = item(command(id, "conversation.rename", json::Value(conversation), json::Object{{"title", "Renamed"}},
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
  EXPECT_NE(json::to_string(result_of("conversation.get", json::Object{{"id", conversation}})).find(R"("title":"Renamed")"),
            std::string::npos);

  // Sent again: the same receipt, no second authorization.
  EXPECT_EQ(deliver(rename), applied);
  EXPECT_EQ(relay_->count(RelayRoute::authorize), 1u);
  // The same id with another title is refused as a conflict, and the stored receipt stands.
  const auto other = item(command(id, "conversation.rename", json::Value(conversation), json::Object{{"title", "Other"}},
                                  revision(conversation)));
  EXPECT_EQ(deliver(other), receipt(id, "rejected", nullptr, "remote_command_conflict"));
  EXPECT_EQ(deliver(rename), applied);
  EXPECT_EQ(relay_->count(RelayRoute::authorize), 1u);

  // A cancel of a run that cannot exist may still have reached something: left uncertain.
  const std::string cancel_id = kovra::uuid::v4();
  EXPECT_EQ(deliver(item(command(cancel_id, "run.cancel", json::Value(conversation), json::Object{{"run_id", "x"}}))),
            receipt(cancel_id, "uncertain", nullptr, "remote_outcome_requires_reconciliation"));
  EXPECT_EQ(host_calls("run.cancel"), 0u);
}

}  // namespace
}  // namespace kovra::e2e::remote_commands
