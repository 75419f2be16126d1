// Messages another device sends through the relay, against the real program: a new run or an
// input of the going run handed to the desktop app as its own `run.start` or `run.input`, and a
// message sent as a submission, which the app records and which starts only once its command has
// been authorized and checked again. The scripted desktop app carries the host calls out as its
// main process does.

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "e2e/device_calls.hpp"
#include "e2e/relay_suite.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/base/uuid.hpp"
#include "remote_desktop.hpp"
#include "run_session.hpp"
#include "support/fake_provider.hpp"
#include "support/test_relay.hpp"

namespace kovra::e2e::remote_messages {
namespace {

using namespace std::chrono_literals;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;
using kovra::testing::RelayRoute;
using kovra::testing::TestRelay;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLongStory = "Tell a long story";

// What a submission the runtime stopped under says, once the runtime is back.
std::string_view runtime_interrupted_text() { return "Ứng dụng đã dừng trước khi hoàn tất. Gửi lại khi bạn sẵn sàng."; }

std::string text_member(const json::Value& value, std::string_view name) {
  const auto* member = json::member(value, name);
  return member != nullptr && member->is_string() ? std::string(member->as_string()) : std::string();
}

// Titles, a run that never finishes its answer, and one short answer for anything else.
FakeReply scripted(const RecordedRequest& request) {
  const std::string& body = request.body;
  if (body.find("conversation_title") != std::string::npos) {
    return FakeReply::events(answer_frames("resp_title", {R"({\"title\":\"T\"})"}));
  }
  if (body.find(kLongStory) != std::string::npos) {
    const auto frames = answer_frames("resp_long", {"Once "});
    auto reply = FakeReply::events({frames[0], frames[1]});
    reply.ending = FakeReply::Ending::stall;
    return reply;
  }
  return FakeReply::events(answer_frames("resp_answer", {"An answer."}));
}

// A runtime signed in to an account whose staged files live under `scope`, driven by a scripted
// desktop app.
struct ScopedApp {
  ScopedApp(const TestRelay& relay, const FakeProvider& provider, const std::filesystem::path& data,
            const std::filesystem::path& scope)
      : session(relay_runtime(relay), data, provider, json::Object{{"account_scope", scope.string()}}),
        desktop(session) {}
  RunSession session;
  RemoteDesktop desktop;
};

class RemoteMessagesE2E : public RelaySuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_->ready());
    relay_->clear_scripts();
    relay_->set_ready_frame(json::Object{{"type", "ready"}, {"version", 1}, {"features", json::Array{}},
                                         {"generation", 1}});
    relay_->set_auto_synced(true);
    for (int i = 0; i < 40; ++i) provider_.push(scripted);
    settings_ = RunSession::start_params("x", kovra::uuid::v4()).at("settings");
    ASSERT_NO_FATAL_FAILURE(open_app(true));
  }

  // A runtime on the test's data folder, its desktop app answering as the app's main process
  // does and its socket to the relay up: linked with a fresh identity and hosting under a
  // full-access grant, or, after a restart, linked again with the same identity and hosting as it
  // was.
  void open_app(bool enable) {
    app_ = std::make_unique<ScopedApp>(*relay_, provider_, data_.path() / "data", scope());
    ASSERT_TRUE(app_->session.ready()) << app_->session.program().stderr_text();
    const auto sockets = relay_->sockets().size();
    ASSERT_EQ(outcome(desktop().link(*relay_, identity_)), R"({"linked":true})");
    identity_ = desktop().identity();
    know_device(*relay_, *identity_, "Test desktop", 3);
    // The app's status names the runs the test says are going, and its settings.
    desktop().answer_with("bootstrap", [this](const json::Value&) {
      return HostCallAnswer::ok(json::Object{{"active_runs", active_},
                                             {"credentials", json::Object{{"kovra", true}}},
                                             {"browser", json::Object{{"connected", false}}},
                                             {"native", json::Object{{"connected", false}}},
                                             {"settings", settings_}});
    });
    desktop().answer("mcp.list", HostCallAnswer::ok(json::Array{}));
    desktop().answer("provider.models",
                     HostCallAnswer::ok(json::Object{{"models", json::Array{}}, {"has_more", false}}));
    for (const auto* method : {"run.start", "run.input", "conversation.submit"}) {
      desktop().answer(method, HostCallAnswer::forward());
    }
    if (enable) {
      const json::Value grant = json::Object{{"version", 3}, {"revision", 1}, {"mode", "full_access"}};
      ASSERT_EQ(outcome(desktop().call("remote.host.enable", json::Object{{"grant", grant}})), R"({"enabled":true})");
    }
    const auto status = status_until(
        desktop(), [](const json::Object& s) { return s.at("connected") == true; }, 20s, 50ms);
    ASSERT_EQ(status.at("connected"), true) << json::to_string(status);
    ASSERT_TRUE(relay_->wait_socket(sockets));
    socket_ = *relay_->open_socket();
    const json::Value configuration = result_of("remote.configuration", json::Object{});
    grant_revision_ = configuration.at("configuration").at("grant_revision").as_int64();
    host_settings_ = configuration.at("configuration").at("settings");
  }

  // Ends the runtime with SIGKILL, whatever it was doing, and opens it again on the same folder.
  void kill_and_reopen() {
    app_->session.program().kill();
    app_.reset();
    open_app(false);
  }

  void TearDown() override {
    if (HasFailure() && app_) std::cerr << app_->session.program().stderr_text().substr(0, 20000) << "\n";
  }

  RemoteDesktop& desktop() { return app_->desktop; }
  std::filesystem::path scope() const { return data_.path() / "account"; }

  json::Value result_of(std::string_view method, json::Object params) {
    const auto reply = desktop().call(method, std::move(params));
    if (!reply || !reply->as_object().contains("result")) {
      ADD_FAILURE() << method << ": " << outcome(reply);
      return nullptr;
    }
    return reply->at("result");
  }

  json::Object command(const std::string& id, std::string_view kind, json::Value conversation,
                       json::Object payload) const {
    return json::Object{{"version", 1},
                        {"command_id", id},
                        {"kind", kind},
                        {"conversation_id", std::move(conversation)},
                        {"expected_revision", 0},
                        {"grant_revision", grant_revision_},
                        {"payload", std::move(payload)}};
  }

  std::vector<json::Value> receipts(std::string_view id) const {
    std::vector<json::Value> out;
    for (auto& frame : relay_->frames_from_runtime(socket_)) {
      if (text_member(frame, "type") != "receipt") continue;
      if (text_member(frame.at("receipt"), "command_id") != id) continue;
      out.push_back(frame.at("receipt"));
    }
    return out;
  }

  static json::Object item(json::Object command) {
    return json::Object{{"command", std::move(command)}, {"expires_at", device_calls::rfc3339_in(2min)},
                        {"reconcile_only", false}};
  }

  // Sends the command until a receipt beyond those already seen answers it, as the relay resends
  // what it holds no receipt for; that receipt.
  json::Value deliver(json::Object sent, std::chrono::milliseconds patience = 60s) {
    const std::string id = text_member(sent, "command_id");
    const json::Object item = RemoteMessagesE2E::item(std::move(sent));
    const auto known = receipts(id).size();
    const auto until = Clock::now() + patience;
    while (Clock::now() < until) {
      EXPECT_TRUE(relay_->send_commands(socket_, json::Array{item}));
      const auto resend = Clock::now() + 3s;
      while (Clock::now() < resend) {
        const auto seen = receipts(id);
        if (seen.size() > known) return seen[known];
        desktop().pump_for(30ms);
      }
    }
    return "no receipt";
  }

  bool event_seen(const std::function<bool(const json::Object&)>& match, std::chrono::milliseconds patience = 30s) {
    const auto until = Clock::now() + patience;
    for (;;) {
      for (const auto& event : desktop().events()) {
        if (match(event)) return true;
      }
      if (Clock::now() > until) return false;
      desktop().pump_for(40ms);
    }
  }
  bool run_event(const std::string& run_id, std::string_view kind) {
    return event_seen([&](const json::Object& event) {
      return event.at("run_id") == json::Value(run_id) && event.at("kind") == json::Value(kind);
    });
  }
  // The submission's change of `status` once it came; its receipt.
  std::optional<json::Value> submission_change(const std::string& id, std::string_view status) {
    std::optional<json::Value> found;
    event_seen([&](const json::Object& event) {
      if (event.at("kind") != json::Value("conversation.submission.changed")) return false;
      const auto& receipt = event.at("data").at("receipt");
      if (text_member(receipt, "submission_id") != id || text_member(receipt, "status") != status) return false;
      found = receipt;
      return true;
    });
    return found;
  }

  // A conversation whose first run answered and ended.
  std::string answered_conversation() {
    const json::Value started = result_of("run.start", RunSession::start_params("Tidy", kovra::uuid::v4()));
    if (!started.is_object()) return {};
    EXPECT_TRUE(run_event(text_member(started, "run_id"), "run.finished"));
    return text_member(started, "conversation_id");
  }

  // A file the relay holds for this host, "report.final.PDF" with `content` and the digest given;
  // its id.
  std::string offer_file(const std::string& content, const std::string& sha256) {
    const std::string id = kovra::uuid::v4();
    json::Object record{{"id", id},
                        {"name", "report.final.PDF"},
                        {"size", static_cast<std::int64_t>(content.size())},
                        {"sha256", sha256},
                        {"mime", "application/pdf"},
                        {"status", "ready"},
                        {"host_id", identity_->id}};
    relay_->put_attachment(kovra::testing::RelayAttachment{id, json::Value(std::move(record)), content});
    return id;
  }

  // The conversations the desktop app lists.
  std::size_t conversations() {
    const json::Value listed = result_of("conversation.list", json::Object{});
    return listed.is_object() ? listed.at("items").as_array().size() : 0;
  }

  std::size_t authorizations(const std::string& id) const {
    std::size_t n = 0;
    for (const auto& asked : relay_->requests(RelayRoute::authorize)) {
      if (asked.path.find(id) != std::string::npos) ++n;
    }
    return n;
  }

  FakeProvider provider_;
  TempDir data_;
  std::unique_ptr<ScopedApp> app_;
  std::optional<kovra::testing::RelayIdentity> identity_;
  json::Array active_;
  json::Value settings_;
  json::Value host_settings_;
  std::uint64_t socket_ = 0;
  std::int64_t grant_revision_ = 0;
};


TEST_F(RemoteMessagesE2E, NewRunsAndInputsAreTheAppsOwnRequests) {
  // A message for a new conversation: the app's status first, then its own run start.
  const std::string id = kovra::uuid::v4();
  const auto receipt = deliver(command(id, "conversation.send", nullptr, json::Object{{"prompt", "hi"}}));
  ASSERT_EQ(text_member(receipt, "status"), "applied") << json::to_string(receipt);
  const auto starts = desktop().host_calls_of("run.start");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_FALSE(desktop().host_calls_of("bootstrap").empty());
  const auto& asked = starts[0].params.as_object();
  std::vector<std::string> members;
  for (const auto& member : asked) members.emplace_back(member.key());
  EXPECT_EQ(members, (std::vector<std::string>{"client_request_id", "conversation_id", "prompt", "settings",
                                               "permissions"}));
  EXPECT_EQ(text_member(starts[0].params, "client_request_id"), id);
  EXPECT_TRUE(asked.at("conversation_id").is_null());
  EXPECT_EQ(text_member(starts[0].params, "prompt"), "hi");
  EXPECT_EQ(asked.at("settings"), host_settings_);
  EXPECT_EQ(json::to_string(asked.at("permissions").at("attachments")), "[]");
  // The receipt carries the app's answer: the run it started.
  const std::string run_id = text_member(receipt.at("result"), "run_id");
  ASSERT_FALSE(run_id.empty()) << json::to_string(receipt);
  EXPECT_TRUE(run_event(run_id, "run.finished"));

  // An app of one run at a time, busy in another conversation, takes nothing more.
  const std::string conversation = text_member(receipt.at("result"), "conversation_id");
  desktop().answer_once("bootstrap", HostCallAnswer::ok(json::Object{
                                         {"active_run", json::Object{{"id", "r-other"}, {"conversation_id", "other"}}},
                                         {"settings", settings_}}));
  const std::string busy = kovra::uuid::v4();
  const auto refused = deliver(command(busy, "conversation.send", json::Value(conversation),
                                       json::Object{{"prompt", "more"}}));
  EXPECT_EQ(text_member(refused, "status"), "rejected") << json::to_string(refused);
  EXPECT_EQ(text_member(refused, "error"), "remote_host_busy") << json::to_string(refused);
  EXPECT_EQ(desktop().host_calls_of("run.start").size(), 1u);

  // A steer into the going run is that run's input.
  const json::Value going =
      result_of("run.start", RunSession::start_params(std::string(kLongStory), kovra::uuid::v4()));
  const std::string long_run = text_member(going, "run_id");
  const std::string long_conversation = text_member(going, "conversation_id");
  ASSERT_TRUE(run_event(long_run, "message.delta"));
  active_.push_back(json::Object{{"id", long_run}, {"conversation_id", long_conversation}});
  const std::string steer = kovra::uuid::v4();
  const auto steered = deliver(command(steer, "run.steer", json::Value(long_conversation),
                                       json::Object{{"prompt", "faster"}}));
  EXPECT_EQ(text_member(steered, "status"), "applied") << json::to_string(steered);
  const auto inputs = desktop().host_calls_of("run.input");
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(json::to_string(inputs[0].params), R"({"run_id":")" + long_run + R"(","client_request_id":")" + steer +
                                                   R"(","kind":"steer","text":"faster"})");
  // Files cannot join a turn that is going.
  const std::string with_files = kovra::uuid::v4();
  const auto files =
      deliver(command(with_files, "run.steer", json::Value(long_conversation),
                      json::Object{{"prompt", "see"}, {"attachment_ids", json::Array{kovra::uuid::v4()}}}));
  EXPECT_EQ(text_member(files, "status"), "rejected") << json::to_string(files);
  EXPECT_EQ(text_member(files, "error"), "remote_attachments_require_new_turn") << json::to_string(files);
  EXPECT_EQ(desktop().host_calls_of("run.input").size(), 1u);
  ASSERT_TRUE(result_of("run.cancel", json::Object{{"run_id", long_run}}).is_object());
}

TEST_F(RemoteMessagesE2E, RelayedSubmissionsStartOnlyOnceCheckedAgain) {
  const std::string conversation = answered_conversation();
  ASSERT_FALSE(conversation.empty());
  const auto submitted = [&](const std::string& id, json::Object payload) {
    payload["message_ingress"] = 1;
    return deliver(command(id, "conversation.send", json::Value(conversation), std::move(payload)));
  };

  // Handed to the app as a submission under the command's id; started once authorized again,
  // twice, with the host's own model.
  const std::string id = kovra::uuid::v4();
  const auto receipt = submitted(id, json::Object{{"prompt", "via the relay"}});
  ASSERT_EQ(text_member(receipt, "status"), "applied") << json::to_string(receipt);
  const auto submits = desktop().host_calls_of("conversation.submit");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(text_member(submits[0].params, "submission_id"), id);
  EXPECT_EQ(text_member(submits[0].params, "conversation_id"), conversation);
  EXPECT_EQ(submits[0].params.at("settings"), host_settings_);
  const auto running = submission_change(id, "running");
  ASSERT_TRUE(running);
  EXPECT_TRUE(run_event(text_member(*running, "run_id"), "run.finished"));
  const auto starts = desktop().host_calls_of("run.start");
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(text_member(starts.back().params, "client_request_id"), id);
  EXPECT_EQ(starts.back().params.at("settings"), host_settings_);
  // Once when the command was admitted, twice more when its submission started.
  EXPECT_EQ(authorizations(id), 3u);

  // What the start refuses blocks the submission with its reason, and its change says so.
  struct Case {
    std::string name;
    json::Object payload;
    std::string reason;
  };
  auto unknown_model = settings_.as_object();
  unknown_model["model"] = "not-published";
  const std::vector<Case> cases = {
      {"a model the host does not publish", json::Object{{"prompt", "p"}, {"settings", unknown_model}},
       "remote_model_not_configured"},
      {"an agent chosen", json::Object{{"prompt", "p"}, {"agent", json::Object{{"id", "helper"}}}},
       "desktop_agent_selection_unsupported"},
  };
  for (const auto& c : cases) {
    // Each in a new conversation, so no run of another case is going or ending there.
    const std::string refused = kovra::uuid::v4();
    auto payload = c.payload;
    payload["message_ingress"] = 1;
    const auto answered = deliver(command(refused, "conversation.send", nullptr, std::move(payload)));
    EXPECT_EQ(text_member(answered, "status"), "applied") << c.name << json::to_string(answered);
    const auto blocked = submission_change(refused, "blocked");
    ASSERT_TRUE(blocked) << c.name;
    EXPECT_EQ(text_member(*blocked, "error"), c.reason) << c.name;
  }

  // Hosting switched off while the app held the submission: it never starts.
  const std::string late = kovra::uuid::v4();
  desktop().answer_once("conversation.submit", HostCallAnswer::never());
  const json::Object item{{"command", command(late, "conversation.send", json::Value(conversation),
                                              json::Object{{"prompt", "late"}, {"message_ingress", 1}})},
                          {"expires_at", device_calls::rfc3339_in(2min)},
                          {"reconcile_only", false}};
  ASSERT_TRUE(relay_->send_commands(socket_, json::Array{item}));
  ASSERT_TRUE(desktop().read_until([&](const json::Value&) {
    return desktop().host_calls_of("conversation.submit").size() == submits.size() + cases.size() + 1;
  }));
  const auto held = desktop().host_calls_of("conversation.submit").back();
  ASSERT_TRUE(result_of("remote.host.disable", json::Object{}).is_object());
  const auto recorded = desktop().call("conversation.submit", held.params);
  ASSERT_TRUE(recorded && recorded->as_object().contains("result")) << outcome(recorded);
  const auto disabled = submission_change(late, "blocked");
  ASSERT_TRUE(disabled);
  EXPECT_EQ(text_member(*disabled, "error"), "remote_disabled");
  const auto before = desktop().host_calls_of("run.start").size();
  EXPECT_EQ(before, starts.size());
}

// Killed while its start waited on the relay, after it was prepared and before the app was asked:
// after the restart the submission is held for the person with the reason, nothing was started,
// and its change is among the events the app reads back.
TEST_F(RemoteMessagesE2E, AStartKilledBeforeItsHostCallIsHeldWithItsReason) {
  const std::string conversation = answered_conversation();
  ASSERT_FALSE(conversation.empty());
  relay_->clear_log();
  // The command's own authorization is answered; the first one of its start never is.
  relay_->script(RelayRoute::authorize, kovra::testing::RelayReply::json(200, "{}"));
  relay_->script(RelayRoute::authorize, kovra::testing::RelayReply::hang());
  const std::string id = kovra::uuid::v4();
  const auto receipt = deliver(command(id, "conversation.send", json::Value(conversation),
                                       json::Object{{"prompt", "hold on"}, {"message_ingress", 1}}));
  ASSERT_EQ(text_member(receipt, "status"), "applied") << json::to_string(receipt);
  ASSERT_TRUE(submission_change(id, "preparing"));
  ASSERT_TRUE(relay_->wait_requests(RelayRoute::authorize, 2, 20s));
  const auto starts = desktop().host_calls_of("run.start").size();
  app_->session.program().kill();

  app_.reset();
  app_ = std::make_unique<ScopedApp>(*relay_, provider_, data_.path() / "data", scope());
  ASSERT_TRUE(app_->session.ready()) << app_->session.program().stderr_text();
  const json::Value held = result_of("conversation.submission.get", json::Object{{"submission_id", id}});
  EXPECT_EQ(text_member(held, "status"), "interrupted") << json::to_string(held);
  EXPECT_EQ(text_member(held, "error"), std::string(runtime_interrupted_text())) << json::to_string(held);
  EXPECT_TRUE(held.at("run_id").is_null()) << json::to_string(held);
  EXPECT_EQ(starts, 0u);
  EXPECT_TRUE(desktop().host_calls_of("run.start").empty());
  const auto replayed = app_->session.replay();
  ASSERT_TRUE(replayed);
  bool told = false;
  for (const auto& event : *replayed) {
    if (event.at("kind") != json::Value("conversation.submission.changed")) continue;
    const auto& changed = event.at("data").at("receipt");
    told = told || (text_member(changed, "submission_id") == id && text_member(changed, "status") == "interrupted");
  }
  EXPECT_TRUE(told);
}

// A new run's files come from the relay, are checked against their digest and staged privately
// before the app is asked to start the run with them; a file that fails its check starts nothing.
TEST_F(RemoteMessagesE2E, ANewRunTakesTheFilesTheRelayHolds) {
  const std::string content = "quarterly numbers\n";
  const auto offer = [&](const std::string& sha256) { return offer_file(content, sha256); };
  const auto folder = scope() / "remote-attachments";

  const std::string wrong = offer(std::string(64, '0'));
  const std::string refused = kovra::uuid::v4();
  const auto rejected =
      deliver(command(refused, "conversation.send", nullptr,
                      json::Object{{"prompt", "read it"}, {"attachment_ids", json::Array{json::Value(wrong)}}}));
  EXPECT_EQ(text_member(rejected, "status"), "rejected") << json::to_string(rejected);
  EXPECT_EQ(text_member(rejected, "error"), "remote_attachment_integrity") << json::to_string(rejected);
  EXPECT_TRUE(desktop().host_calls_of("run.start").empty());

  const std::string good = offer(kovra::sha256_hex(content));
  const std::string id = kovra::uuid::v4();
  const auto applied =
      deliver(command(id, "conversation.send", nullptr,
                      json::Object{{"prompt", "read it"}, {"attachment_ids", json::Array{json::Value(good)}}}));
  EXPECT_EQ(text_member(applied, "status"), "applied") << json::to_string(applied);
  const auto starts = desktop().host_calls_of("run.start");
  ASSERT_EQ(starts.size(), 1u);
  const auto staged = folder / (good + ".PDF");
  EXPECT_EQ(json::to_string(starts[0].params.at("permissions").at("attachments")),
            json::to_string(json::Array{json::Object{{"path", staged.string()}, {"name", "report.final.PDF"},
                                                     {"kind", "file"}}}));
  std::error_code failed;
  EXPECT_EQ(std::filesystem::status(staged, failed).permissions(), std::filesystem::perms::owner_read |
                                                                      std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(folder, failed).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(relay_->count(RelayRoute::attachment_imported), 1u);
}

// Killed while a relayed new run's `run.start` waited on the desktop app, the relay's copy after
// the restart is answered from what the command left under its id and the app is not asked
// again. Cut before the app started anything, nothing tells whether it did: "uncertain", with the
// stored receipt still "accepted". Cut after the app started the run but before its answer came
// back, the run found under the command id is the result.
TEST_F(RemoteMessagesE2E, ANewRunCutByAKillIsAnsweredFromWhatItLeftAndExistsOnce) {
  struct Case {
    std::string name;
    bool app_started_it;
  };
  const std::vector<Case> cases = {{"before the app started the run", false},
                                   {"after the app started the run", true}};
  const auto asks_start = [](const json::Value& line) {
    const auto* call = json::member(line, "host_call");
    return call != nullptr && text_member(*call, "method") == "run.start";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t known = conversations();
    const std::string id = kovra::uuid::v4();
    const json::Object sent = command(id, "conversation.send", nullptr, json::Object{{"prompt", "hi"}});
    desktop().answer_once("run.start", HostCallAnswer::never());
    ASSERT_TRUE(relay_->send_commands(socket_, json::Array{item(sent)}));
    ASSERT_TRUE(desktop().read_until(asks_start, 20s));
    std::string run_id;
    if (c.app_started_it) {
      // The app's main process carries the call out; its answer never reaches the runtime.
      const json::Value started =
          result_of("run.start", desktop().host_calls_of("run.start").back().params.as_object());
      run_id = text_member(started, "run_id");
      ASSERT_FALSE(run_id.empty());
    }
    ASSERT_TRUE(receipts(id).empty());
    ASSERT_NO_FATAL_FAILURE(kill_and_reopen());

    const json::Value answered = deliver(sent);
    if (c.app_started_it) {
      EXPECT_EQ(text_member(answered, "status"), "applied") << json::to_string(answered);
      EXPECT_EQ(text_member(answered.at("result"), "run_id"), run_id) << json::to_string(answered);
      EXPECT_TRUE(answered.at("error").is_null()) << json::to_string(answered);
    } else {
      EXPECT_EQ(json::to_string(answered),
                json::to_string(json::Object{{"command_id", id},
                                             {"status", "uncertain"},
                                             {"result", nullptr},
                                             {"error", "remote_outcome_requires_reconciliation"}}));
      const json::Value stored = result_of("remote.lookup", json::Object{{"command", sent}});
      EXPECT_EQ(text_member(stored, "status"), "accepted") << json::to_string(stored);
    }
    EXPECT_EQ(json::to_string(deliver(sent)), json::to_string(answered));
    EXPECT_TRUE(desktop().host_calls_of("run.start").empty());
    EXPECT_EQ(authorizations(id), 1u);
    const json::Value found = result_of("run.lookup", json::Object{{"client_request_id", id}});
    EXPECT_EQ(text_member(found, "run_id"), run_id) << json::to_string(found);
    EXPECT_EQ(conversations(), known + (c.app_started_it ? 1 : 0));
  }
}

// Killed while a new run's file came in from the relay: after the restart the staging folder
// holds no temporary file, and the same file sent with a new command is staged and handed to the
// run. A temporary file a kill left between its write and its rename is gone once the next
// process imports.
TEST_F(RemoteMessagesE2E, AnImportCutByAKillLeavesNoTemporaryFileAndSucceedsWhenSentAgain) {
  namespace fs = std::filesystem;
  const auto files_in = [](const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code failed;
    for (const auto& entry : fs::directory_iterator(folder, failed)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::string content = "quarterly numbers\n";
  const std::string file = offer_file(content, kovra::sha256_hex(content));
  const auto folder = scope() / "remote-attachments";
  const json::Object with_file{{"prompt", "read it"}, {"attachment_ids", json::Array{json::Value(file)}}};
  relay_->clear_log();
  relay_->script(RelayRoute::attachment_download, kovra::testing::RelayReply::hang());
  ASSERT_TRUE(relay_->send_commands(socket_, json::Array{item(command(kovra::uuid::v4(), "conversation.send",
                                                                      nullptr, with_file))}));
  const auto until = Clock::now() + 20s;
  while (relay_->count(RelayRoute::attachment_download) == 0 && Clock::now() < until) desktop().pump_for(50ms);
  ASSERT_EQ(relay_->count(RelayRoute::attachment_download), 1u);
  ASSERT_NO_FATAL_FAILURE(kill_and_reopen());
  EXPECT_EQ(files_in(folder), std::vector<std::string>{});

  const std::string leftover = file + ".PDF." + kovra::uuid::v4() + ".tmp";
  std::ofstream(folder / leftover) << "quarterly";
  const std::string id = kovra::uuid::v4();
  const json::Value applied = deliver(command(id, "conversation.send", nullptr, with_file));
  EXPECT_EQ(text_member(applied, "status"), "applied") << json::to_string(applied);
  const auto starts = desktop().host_calls_of("run.start");
  ASSERT_EQ(starts.size(), 1u);
  const auto staged = folder / (file + ".PDF");
  EXPECT_EQ(json::to_string(starts[0].params.at("permissions").at("attachments")),
            json::to_string(json::Array{json::Object{{"path", staged.string()}, {"name", "report.final.PDF"},
                                                     {"kind", "file"}}}));
  EXPECT_EQ(files_in(folder), std::vector<std::string>{file + ".PDF"});
  std::ifstream in(staged, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  EXPECT_EQ(relay_->count(RelayRoute::attachment_imported), 1u);
}

}  // namespace
}  // namespace kovra::e2e::remote_messages
