// This device's lent tools driven by the loopback relay over the host socket, against the real
// program and real tools: the profile published with `remote.host.tools` (and taken back when the
// relay refuses it), a lent workspace file read through a `device_tools` item, a cancel, a
// review-gated shell command approved (and not, with a wrong fingerprint) under bubblewrap, the
// release of the owner (and a malformed one), the device events the relay sees only when it asked
// for them, the tools bound again under the new generation after a dropped socket, a command
// whose cancel went unconfirmed holding the shell only while something of it runs, a call and
// its run's release sent back to back leaving no owner, cancels that reach only their own run's
// call, a run given back in any order against its calls and a start never taking the device
// again, and a stopped worker's command given back once its stop killed it.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/device_calls.hpp"
#include "e2e/machine_processes.hpp"
#include "e2e/relay_suite.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/platform/sandbox.hpp"
#include "remote_desktop.hpp"
#include "run_session.hpp"
#include "support/fake_provider.hpp"
#include "support/process_state.hpp"
#include "support/sandbox_guard.hpp"
#include "support/test_relay.hpp"

namespace kovra::e2e::remote_device_frames {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kovra::testing::FakeProvider;
using kovra::testing::RelayReply;
using kovra::testing::RelayRoute;
using kovra::testing::TestRelay;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kFirstGeneration = 7;
constexpr std::int64_t kSecondGeneration = 8;

json::Value ready_frame(json::Array features, std::int64_t generation) {
  return json::Object{{"type", "ready"}, {"version", 1}, {"features", std::move(features)},
                      {"generation", generation}};
}

std::string text_member(const json::Value& value, std::string_view name) {
  const auto* member = json::member(value, name);
  return member != nullptr && member->is_string() ? std::string(member->as_string()) : std::string();
}

std::string runtime_log(const fs::path& data) {
  std::stringstream all;
  for (const auto* file : {"runtime.log.2", "runtime.log.1", "runtime.log"}) {
    std::ifstream in(data / "logs" / file);
    if (in) all << in.rdbuf();
  }
  return all.str();
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether `done` held within `patience`, looked at every 50 ms.
bool eventually(const std::function<bool()>& done, std::chrono::seconds patience = 20s);

// While it lives, the file `path`: a runtime given it as a hold waits for it to go.
class HoldFile {
 public:
  explicit HoldFile(fs::path path) : path_(std::move(path)) { std::ofstream(path_) << "held\n"; }
  HoldFile(const HoldFile&) = delete;
  HoldFile& operator=(const HoldFile&) = delete;
  ~HoldFile() { open(); }
  void open() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }

 private:
  fs::path path_;
};

// A runtime bound to the account (its device tools need one), linked to the relay. A command
// started while the file `holds / "answer"` exists is answered at its end, not at two seconds, so
// a short command has one right answer however busy the machine is; a release that wrote what it
// remembers waits while `holds / "release"` exists before it makes the change in memory.
struct DeviceApp {
  DeviceApp(const TestRelay& relay, const FakeProvider& provider, const fs::path& data, const fs::path& home,
            const fs::path& holds)
      : session(relay_runtime(relay, {"HOME=" + home.string(),
                                      "KOVRA_TEST_SHELL_ANSWER_HOLD=" + (holds / "answer").string(),
                                      "KOVRA_TEST_DEVICE_RELEASE_HOLD=" + (holds / "release").string()}),
                data, provider, device_calls::account_init()),
        desktop(session) {}
  RunSession session;
  RemoteDesktop desktop;
};

class RemoteDeviceFramesE2E : public RelaySuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_->ready());
    relay_->clear_scripts();
    relay_->set_auto_synced(true);
    for (const auto* folder : {&data_, &workspace_, &home_, &holds_}) fs::create_directories(*folder);
    workspace_ = fs::canonical(workspace_);
    std::ofstream(workspace_ / "note.txt") << "lent content\n";
  }

  void TearDown() override {
    if (!HasFailure() || !app_) return;
    std::cerr << app_->session.program().stderr_text().substr(0, 20000) << "\n";
    app_->session.program().close_input();
    (void)app_->session.program().wait_exit(20s);
    std::cerr << runtime_log(data_).substr(0, 20000) << "\n";
  }

  // Starts the program, links it (as the device `identity` when given) and waits for its socket's
  // ready frame with `features`.
  void connect(json::Array features, std::optional<kovra::testing::RelayIdentity> identity = std::nullopt) {
    relay_->set_ready_frame(ready_frame(std::move(features), kFirstGeneration));
    const auto before = relay_->sockets().size();
    app_ = std::make_unique<DeviceApp>(*relay_, provider_, data_, home_, holds_);
    ASSERT_TRUE(app_->session.ready()) << app_->session.program().stderr_text();
    ASSERT_TRUE(app_->desktop.link(*relay_, std::move(identity)));
    device_id_ = app_->desktop.identity()->id;
    const auto status = status_until(
        app_->desktop, [](const json::Object& s) { return s.at("connected") == true; }, 20s, 50ms);
    ASSERT_EQ(status.at("connected"), true) << json::to_string(status);
    const auto socket = relay_->wait_socket(before);
    ASSERT_TRUE(socket);
    socket_ = *socket;
    generation_ = kFirstGeneration;
    ASSERT_TRUE(app_->desktop.call("capabilities.save",
                                   json::Object{{"browser", false}, {"computer", false}, {"web_search", true}}));
  }

  json::Object grant(std::string_view mode) const {
    return json::Object{{"version", 3},          {"revision", 1},
                        {"mode", mode},          {"origins", json::Array{}},
                        {"desktop", false},      {"mcp_tools", json::Array{}},
                        {"workspace", workspace_.string()}, {"shell", "sandbox"},
                        {"network", false}};
  }

  // `remote.host.tools` with the relay accepting the profile; the tools it lent, by id.
  void lend(std::string_view mode) {
    relay_->script(RelayRoute::other, RelayReply::json(200, "{}"), kovra::testing::kAlways);
    const auto lent = app_->desktop.call("remote.host.tools", json::Object{{"permissions", grant(mode)}});
    ASSERT_TRUE(lent && lent->as_object().contains("result")) << outcome(lent);
    profile_ = lent->at("result").as_object();
    revision_ = profile_.at("grant_revision").to_number<std::uint64_t>();
    tools_.clear();
    for (const auto& tool : profile_.at("tools").as_array()) tools_[std::string(tool.at("id").as_string())] = tool;
  }

  // A `device_tools` item as a cloud run's relay sends it, with the legacy fingerprint for this device.
  json::Object item(const std::string& id, const std::string& cloud_run, const json::Value& tool,
                    json::Value arguments) const {
    json::Object payload{{"version", 1},           {"cloud_run_id", cloud_run}, {"tool", tool},
                         {"arguments", arguments}, {"host_id", device_id_},     {"grant_revision", revision_}};
    const auto fingerprint = kovra::sha256_hex(json::to_string(device_calls::sorted(payload)));
    return json::Object{{"id", id},
                        {"host_id", device_id_},
                        {"generation", generation_},
                        {"grant_revision", revision_},
                        {"fingerprint", fingerprint},
                        {"cloud_run_id", cloud_run},
                        {"expires_at", device_calls::rfc3339_in(std::chrono::minutes(2))},
                        {"tool", tool},
                        {"arguments", std::move(arguments)}};
  }
  json::Object read_item(const std::string& id, const std::string& cloud_run = "cr1") const {
    return item(id, cloud_run, tools_.at("read"), json::Object{{"path", (workspace_ / "note.txt").string()}});
  }

  void send_items(std::string_view type, std::string_view member, json::Array items) {
    ASSERT_TRUE(relay_->send(socket_, json::Object{{"type", type}, {member, std::move(items)}}));
  }

  // The frames of `type` the runtime sent on the socket (for item `id` when not empty).
  std::vector<json::Value> frames(std::string_view type, std::string_view id = {}) const {
    std::vector<json::Value> out;
    for (auto& frame : relay_->frames_from_runtime(socket_)) {
      if (text_member(frame, "type") != type) continue;
      if (!id.empty() && text_member(frame, "id") != id) continue;
      out.push_back(std::move(frame));
    }
    return out;
  }

  // Reads the program's lines until `count` frames of `type` (for `id`) came; the last one.
  std::optional<json::Value> wait_frames(std::string_view type, std::string_view id = {}, std::size_t count = 1,
                                         std::chrono::milliseconds patience = 30s) {
    const auto until = Clock::now() + patience;
    for (;;) {
      auto seen = frames(type, id);
      if (seen.size() >= count) return seen.back();
      if (Clock::now() > until) return std::nullopt;
      app_->desktop.pump_for(40ms);
    }
  }

  // The first `device_tool_progress` frame of `kind` for invocation `id`.
  std::optional<json::Value> wait_progress(std::string_view kind, std::string_view id,
                                           std::chrono::milliseconds patience = 30s) {
    const auto until = Clock::now() + patience;
    for (;;) {
      for (auto& frame : frames("device_tool_progress")) {
        if (text_member(frame, "kind") == kind && text_member(frame.at("data"), "invocation_id") == id) return frame;
      }
      if (Clock::now() > until) return std::nullopt;
      app_->desktop.pump_for(40ms);
    }
  }

  // Reads until the call `id` was dispatched: its `device.tool.progress` of phase "executing".
  bool wait_dispatched(std::string_view id, std::chrono::milliseconds patience = 30s) {
    const auto until = Clock::now() + patience;
    for (;;) {
      for (const auto& frame : frames("device_tool_progress")) {
        const auto& data = frame.at("data");
        if (text_member(frame, "kind") == "device.tool.progress" && text_member(data, "invocation_id") == id &&
            text_member(data, "phase") == "executing") {
          return true;
        }
      }
      if (Clock::now() > until) return false;
      app_->desktop.pump_for(20ms);
    }
  }

  bool wait_running(std::string_view marker, std::chrono::milliseconds patience = 30s) {
    const auto until = Clock::now() + patience;
    while (!process_running(marker)) {
      if (Clock::now() > until) return false;
      app_->desktop.pump_for(20ms);
    }
    return true;
  }

  // The receipt of a lent call of `tool` made by `make` (from a fresh id), sent again under a new
  // id while it is refused, for at most `patience`: a hold given back by a job that is still on
  // its way refuses the first tries.
  json::Value receipt_once_admitted(const std::function<json::Object(const std::string&)>& make,
                                    std::chrono::milliseconds patience = 15s) {
    const auto until = Clock::now() + patience;
    for (;;) {
      const std::string id = device_calls::invocation_id(++calls_);
      send_items("device_tools", "items", json::Array{make(id)});
      const auto receipt = wait_frames("device_tool_receipt", id);
      if (!receipt) return nullptr;
      const auto& answer = receipt->at("receipt");
      if (answer.at("outcome") != json::Value("rejected") || Clock::now() > until) return answer;
      app_->desktop.pump_for(100ms);
    }
  }
  json::Object exec_item(const std::string& id, const std::string& cloud_run, const std::string& command) const {
    return item(id, cloud_run, tools_.at("exec"), json::Object{{"command", command}});
  }
  // Commands started while the result lives are answered at their end.
  std::unique_ptr<HoldFile> answers_at_end() const { return std::make_unique<HoldFile>(holds_ / "answer"); }

  json::Object write_item(const std::string& id, const fs::path& path) const {
    return item(id, "cr1", tools_.at("write"),
                json::Object{{"path", path.string()}, {"content", "w"}, {"expected_hash", nullptr}});
  }

  // Lends the shell in full access, starts `command` for cloud run cr1 as call `id` and cancels it
  // once a process naming `marker` runs; the receipt, which says the cancel is unconfirmed. The
  // call is told executing before its worker starts, and a cancel in between is rightly confirmed
  // before dispatch, so only the command's own process says it runs.
  json::Value cancel_unconfirmed(const std::string& id, const std::string& command, const std::string& marker) {
    lend("full_access");
    auto started = exec_item(id, "cr1", command);
    send_items("device_tools", "items", json::Array{started});
    EXPECT_TRUE(wait_dispatched(id));
    EXPECT_TRUE(wait_running(marker));
    started["cancel"] = true;
    send_items("device_tools", "items", json::Array{started});
    const auto cancelled = wait_frames("device_tool_receipt", id);
    if (!cancelled) return nullptr;
    const auto& receipt = cancelled->at("receipt");
    EXPECT_EQ(receipt.at("outcome"), json::Value("uncertain")) << json::to_string(receipt);
    EXPECT_EQ(receipt.at("data").at("code"), json::Value("tool_cancel_unconfirmed")) << json::to_string(receipt);
    return receipt;
  }

  // Reads until a `device_owner` frame beyond the `after` first ones names `owner`; its position.
  std::optional<std::size_t> wait_owner(const json::Value& owner, std::size_t after = 0,
                                        std::chrono::milliseconds patience = 30s) {
    const auto until = Clock::now() + patience;
    for (;;) {
      const auto seen = frames("device_owner");
      for (std::size_t i = after; i < seen.size(); ++i) {
        if (json::member_or_null(seen[i].as_object(), "cloud_run_id") == owner) return i;
      }
      if (Clock::now() > until) return std::nullopt;
      app_->desktop.pump_for(40ms);
    }
  }

  // A run of this device's own, the first of this runtime, runs `echo own > own.txt` in the lent
  // folder with the shell: its command is admitted, and it writes.
  void expect_own_command_runs() {
    for (int i = 0; i < 20; ++i) {
      provider_.push([](const kovra::testing::RecordedRequest& request) {
        if (request.body.find("concise semantic title") != std::string::npos) {
          return kovra::testing::FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Own\"})"}));
        }
        if (call_output(request.body, "call_x")) {
          return kovra::testing::FakeReply::events(answer_frames("resp_d", {"Done."}));
        }
        return kovra::testing::FakeReply::events(
            call_frames("resp_x", {{"call_x", "exec", json::Object{{"command", "echo own > own.txt"}}}}));
      });
    }
    const auto params = RunSession::shell_params("Run it", std::string(kFirstRequest), "full_access", workspace_);
    const auto held = answers_at_end();
    auto started = app_->session.start(params);
    ASSERT_TRUE(started) << app_->session.program().stderr_text();
    const std::string run_id(started->at("run_id").as_string());
    const auto finished = app_->session.read_until([&](const json::Value& line) {
      const auto* event = line.as_object().if_contains("event");
      return event != nullptr && event->at("run_id") == json::Value(run_id) &&
             event->at("kind") == json::Value("tool.finished");
    });
    ASSERT_TRUE(finished) << app_->session.program().stderr_text();
    EXPECT_EQ(finished->at("event").at("data").at("outcome"), json::Value("succeeded")) << json::to_string(*finished);
    EXPECT_EQ(file_text(workspace_ / "own.txt"), "own\n");
  }

  FakeProvider provider_;
  TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  fs::path workspace_ = dir_.path() / "ws";
  fs::path home_ = dir_.path() / "home";
  fs::path holds_ = dir_.path() / "holds";
  std::unique_ptr<DeviceApp> app_;
  std::string device_id_;
  std::uint64_t socket_ = 0;
  std::int64_t generation_ = 0;
  json::Object profile_;
  std::uint64_t revision_ = 0;
  std::map<std::string, json::Value> tools_;
  int calls_ = 100;
};

bool sandbox_or_skip() {
  if (platform::Sandbox::available()) return true;
  if (kovra::testing::sandbox_required()) ADD_FAILURE() << "bubblewrap cannot run here";
  return false;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds patience) {
  const auto until = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}


TEST_F(RemoteDeviceFramesE2E, ToolsLentThroughTheRelayRunReadCancelApproveAndRelease) {
  connect(json::Array{"device_tools_v1", "device_receipt_v1"});
  // The profile sync after ready: nothing is lent, nobody owns the device, nothing is published.
  ASSERT_TRUE(wait_frames("device_tool_hello"));
  const auto first_owner = wait_frames("device_owner");
  ASSERT_TRUE(first_owner);
  EXPECT_EQ(json::to_string(*first_owner), R"({"type":"device_owner","cloud_run_id":null})");

  // A profile the relay refuses is taken back, and the call fails with the relay's error.
  relay_->script(RelayRoute::other, RelayReply::code(500, "remote_profile_unavailable"));
  const auto patches_before = relay_->requests(RelayRoute::other).size();
  const auto refused = app_->desktop.call("remote.host.tools", json::Object{{"permissions", grant("supervised")}});
  EXPECT_EQ(outcome(refused).find("error"), 0u) << outcome(refused);
  EXPECT_NE(outcome(refused).find("remote_profile_unavailable"), std::string::npos) << outcome(refused);
  // Every request since is the profile's PATCH: a loaded machine may see its client try it twice.
  const auto after_refusal = relay_->requests(RelayRoute::other);
  ASSERT_GE(after_refusal.size(), patches_before + 1);
  for (std::size_t i = patches_before; i < after_refusal.size(); ++i) {
    EXPECT_EQ(after_refusal[i].method, "PATCH");
    EXPECT_EQ(after_refusal[i].path, "/remote/devices/" + device_id_ + "/tool-profile");
  }
  const auto revoked = app_->desktop.call("device.tools.status", json::Object{});
  ASSERT_TRUE(revoked && revoked->as_object().contains("result")) << outcome(revoked);
  EXPECT_EQ(revoked->at("result").at("enabled"), false) << outcome(revoked);

  // Accepted: the relay holds the very profile configure made, and the answer names this device;
  // the tools are bound again on the session there is, which goes on.
  const auto sockets_before = relay_->sockets().size();
  lend("supervised");
  EXPECT_EQ(relay_->sockets().size(), sockets_before);
  EXPECT_EQ(relay_->open_socket(), socket_);
  EXPECT_EQ(profile_.at("host_id"), json::Value(device_id_));
  const auto published = relay_->requests(RelayRoute::other).back();
  EXPECT_EQ(published.method, "PATCH");
  EXPECT_EQ(published.path, "/remote/devices/" + device_id_ + "/tool-profile");
  EXPECT_TRUE(published.is_signed);
  json::Object expected_body;
  for (const auto& member : profile_) {
    if (member.key() != "host_id") expected_body[member.key()] = member.value();
  }
  EXPECT_EQ(published.body, json::to_string(expected_body));
  ASSERT_TRUE(tools_.contains("read") && tools_.contains("exec"));

  // A read of the lent workspace; the same item twice in one frame runs once.
  const std::string read_id = device_calls::invocation_id(1);
  const auto read = read_item(read_id);
  send_items("device_tools", "items", json::Array{read, read});
  const auto receipt = wait_frames("device_tool_receipt", read_id);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->at("fingerprint"), read.at("fingerprint"));
  EXPECT_TRUE(receipt->at("receipt").as_object().contains("execution")) << json::to_string(*receipt);
  EXPECT_EQ(receipt->at("receipt").at("outcome"), json::Value("succeeded")) << json::to_string(*receipt);
  EXPECT_NE(json::to_string(receipt->at("receipt")).find("lent content"), std::string::npos);
  const auto owned = wait_owner("cr1");
  ASSERT_TRUE(owned);
  EXPECT_TRUE(wait_progress("device.tool.progress", read_id));
  app_->desktop.pump_for(500ms);
  EXPECT_EQ(frames("device_tool_receipt", read_id).size(), 1u);
  EXPECT_TRUE(frames("device_tool_transport_fault").empty());

  // A cancel of a call that is no longer running reconciles it: its recorded receipt again.
  json::Object cancel_read = read;
  cancel_read["cancel"] = true;
  send_items("device_tools", "items", json::Array{cancel_read});
  const auto reconciled = wait_frames("device_tool_receipt", read_id, 2);
  ASSERT_TRUE(reconciled);
  EXPECT_EQ(reconciled->at("receipt"), receipt->at("receipt"));

  // The same id with other arguments is refused as a conflict: a transport fault, and its
  // reconciliation finds no call of that fingerprint, so no receipt and nothing read.
  std::ofstream(workspace_ / "other.txt") << "other content\n";
  const auto changed =
      item(read_id, "cr1", tools_.at("read"), json::Object{{"path", (workspace_ / "other.txt").string()}});
  send_items("device_tools", "items", json::Array{changed});
  const auto conflict = wait_frames("device_tool_transport_fault", read_id);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->at("fingerprint"), changed.at("fingerprint"));
  app_->desktop.pump_for(300ms);
  const auto receipts = frames("device_tool_receipt", read_id);
  EXPECT_EQ(receipts.size(), 2u);
  for (const auto& each : receipts) EXPECT_EQ(json::to_string(each).find("other content"), std::string::npos);

  // A tool this device did not lend: refused (the log says why), a transport fault, no receipt.
  const std::string foreign_id = device_calls::invocation_id(2);
  const auto foreign = item(foreign_id, "cr1", device_calls::desktop_observe_definition(), json::Object{});
  send_items("device_tools", "items", json::Array{foreign});
  const auto fault = wait_frames("device_tool_transport_fault", foreign_id);
  ASSERT_TRUE(fault);
  EXPECT_EQ(json::to_string(*fault), json::to_string(json::Object{{"type", "device_tool_transport_fault"},
                                                                   {"id", foreign_id},
                                                                   {"fingerprint", foreign.at("fingerprint")},
                                                                   {"generation", kFirstGeneration}}));
  app_->desktop.pump_for(300ms);
  EXPECT_TRUE(frames("device_tool_receipt", foreign_id).empty());

  // A review-gated write cancelled while it waits for its approval: the running task reports.
  const std::string held_id = device_calls::invocation_id(3);
  const fs::path held_file = workspace_ / "held.txt";
  auto held = item(held_id, "cr1", tools_.at("write"),
                   json::Object{{"path", held_file.string()}, {"content", "x"}, {"expected_hash", nullptr}});
  send_items("device_tools", "items", json::Array{held});
  ASSERT_TRUE(wait_progress("device.approval.required", held_id));
  held["cancel"] = true;
  send_items("device_tools", "items", json::Array{held});
  const auto cancelled = wait_frames("device_tool_receipt", held_id);
  ASSERT_TRUE(cancelled);
  EXPECT_NE(cancelled->at("receipt").at("outcome"), json::Value("succeeded")) << json::to_string(*cancelled);
  app_->desktop.pump_for(300ms);
  EXPECT_EQ(frames("device_tool_receipt", held_id).size(), 1u);
  EXPECT_FALSE(fs::exists(held_file));

  // A review-gated shell command under bubblewrap: a decision with another fingerprint runs
  // nothing, its own approval runs it.
  if (platform::Sandbox::available()) {
    const std::string exec_id = device_calls::invocation_id(4);
    const auto exec_held = answers_at_end();
    const auto exec = item(exec_id, "cr1", tools_.at("exec"), json::Object{{"command", "echo ran > approved.txt"}});
    send_items("device_tools", "items", json::Array{exec});
    const auto asked = wait_progress("device.approval.required", exec_id);
    ASSERT_TRUE(asked);
    const auto& request = asked->at("data");
    EXPECT_EQ(request.at("fingerprint"), exec.at("fingerprint"));
    auto decision = json::Object{{"id", exec_id},
                                 {"fingerprint", std::string(64, 'f')},
                                 {"grant_revision", request.at("grant_revision")},
                                 {"approved", true}};
    send_items("device_decisions", "items", json::Array{decision});
    app_->desktop.pump_for(1500ms);
    EXPECT_TRUE(frames("device_tool_receipt", exec_id).empty());
    EXPECT_FALSE(fs::exists(workspace_ / "approved.txt"));
    decision["fingerprint"] = request.at("fingerprint");
    send_items("device_decisions", "items", json::Array{decision});
    const auto ran = wait_frames("device_tool_receipt", exec_id);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->at("receipt").at("outcome"), json::Value("succeeded")) << json::to_string(*ran);
    EXPECT_EQ(file_text(workspace_ / "approved.txt"), "ran\n");
  } else if (kovra::testing::sandbox_required()) {
    ADD_FAILURE() << "bubblewrap cannot run here";
  }

  // The owner's release: the relay hears that nobody owns the device.
  send_items("device_release", "owners", json::Array{"cr1"});
  EXPECT_TRUE(wait_owner(nullptr, *owned + 1));
  const auto status = app_->desktop.call("device.tools.status", json::Object{});
  EXPECT_EQ(status->at("result").at("owner"), nullptr) << outcome(status);

  // A dropped socket suspends the tools: until the next ready frame nothing runs under the old
  // generation; that frame binds them under its own and syncs the profile again.
  relay_->set_ready_frame(std::nullopt);
  const auto sockets = relay_->sockets().size();
  relay_->drop(socket_);
  std::optional<std::uint64_t> next;
  for (auto until = Clock::now() + 20s; !next && Clock::now() < until;) {
    app_->desktop.pump_for(50ms);
    next = relay_->wait_socket(sockets, 10ms);
  }
  ASSERT_TRUE(next);
  socket_ = *next;
  const auto suspended = app_->desktop.call("device.tools.execute", read_item(device_calls::invocation_id(7)));
  ASSERT_TRUE(suspended);
  EXPECT_TRUE(suspended->as_object().contains("error")) << outcome(suspended);
  ASSERT_TRUE(relay_->send_ready(socket_, 1, json::Array{"device_tools_v1", "device_receipt_v1"}, kSecondGeneration));
  const auto synced = wait_frames("device_owner");
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->at("cloud_run_id"), nullptr);
  // cr1 gave the device back: the next calls are another cloud run's.
  const std::string stale_id = device_calls::invocation_id(5);
  send_items("device_tools", "items", json::Array{read_item(stale_id, "cr2")});  // still generation 7
  ASSERT_TRUE(wait_frames("device_tool_transport_fault", stale_id));
  generation_ = kSecondGeneration;
  const std::string again_id = device_calls::invocation_id(6);
  send_items("device_tools", "items", json::Array{read_item(again_id, "cr2")});
  const auto again = wait_frames("device_tool_receipt", again_id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("receipt").at("outcome"), json::Value("succeeded")) << json::to_string(*again);

  // Lending the browser ends the lent profile: the relay gets it as disabled, under its revision.
  const auto owned_again = wait_owner("cr2");
  ASSERT_TRUE(owned_again);
  send_items("device_release", "owners", json::Array{"cr2"});
  ASSERT_TRUE(wait_owner(nullptr, *owned_again + 1));
  const auto patches = relay_->requests(RelayRoute::other).size();
  ASSERT_TRUE(app_->desktop.call("capabilities.save",
                                 json::Object{{"browser", true}, {"computer", false}, {"web_search", true}}));
  for (auto until = Clock::now() + 20s;
       relay_->requests(RelayRoute::other).size() == patches && Clock::now() < until;) {
    app_->desktop.pump_for(50ms);
  }
  const auto disabled = relay_->requests(RelayRoute::other);
  ASSERT_GT(disabled.size(), patches);
  EXPECT_EQ(disabled.back().path, "/remote/devices/" + device_id_ + "/tool-profile");
  EXPECT_EQ(disabled.back().body, json::to_string(json::Object{{"enabled", false},
                                                               {"grant_revision", revision_},
                                                               {"tools", json::Array{}},
                                                               {"context", json::Object{}}}));

  app_->session.program().close_input();
  EXPECT_TRUE(app_->session.program().wait_exit(20s));
  EXPECT_NE(runtime_log(data_).find("device_tool_not_granted"), std::string::npos);
}

// Lending while hosting is stopped starts a session once the relay took the profile. A relay that
// announced neither feature still has its items run, and gets plain receipts: no fingerprint, no
// execution record, no transport fault; the host's own reports stay away.
TEST_F(RemoteDeviceFramesE2E, WithoutTheFeaturesReceiptsArePlainAndNoReportsAreSent) {
  connect(json::Array{});
  ASSERT_TRUE(app_->desktop.call("remote.host.stop", json::Object{}));
  ASSERT_TRUE(relay_->wait_closed(socket_));
  const auto sockets = relay_->sockets().size();
  lend("scoped");
  std::optional<std::uint64_t> next;
  for (auto until = Clock::now() + 20s; !next && Clock::now() < until;) {
    app_->desktop.pump_for(50ms);
    next = relay_->wait_socket(sockets, 10ms);
  }
  ASSERT_TRUE(next) << "no session after lending";
  socket_ = *next;
  const auto status = status_until(
      app_->desktop, [](const json::Object& s) { return s.at("connected") == true; }, 20s, 50ms);
  ASSERT_EQ(status.at("connected"), true) << json::to_string(status);
  const std::string read_id = device_calls::invocation_id(1);
  send_items("device_tools", "items", json::Array{read_item(read_id)});
  const auto receipt = wait_frames("device_tool_receipt", read_id);
  ASSERT_TRUE(receipt);
  EXPECT_FALSE(receipt->as_object().contains("fingerprint")) << json::to_string(*receipt);
  EXPECT_FALSE(receipt->at("receipt").as_object().contains("execution"));
  EXPECT_NE(json::to_string(receipt->at("receipt")).find("lent content"), std::string::npos);

  const std::string foreign_id = device_calls::invocation_id(2);
  send_items("device_tools", "items",
             json::Array{item(foreign_id, "cr1", device_calls::desktop_observe_definition(), json::Object{})});
  app_->desktop.pump_for(1000ms);  // the refused call, which may still take the owner, is over
  send_items("device_release", "owners", json::Array{"cr1"});
  // The release lets the owner go once its processes' cleanup is confirmed, which a loaded
  // machine may take a while to write.
  std::optional<json::Value> tools;
  for (int i = 0; i < 100; ++i) {
    tools = app_->desktop.call("device.tools.status", json::Object{});
    if (!tools || !tools->as_object().contains("result") || tools->at("result").at("owner").is_null()) break;
    app_->desktop.pump_for(100ms);
  }
  ASSERT_TRUE(tools && tools->as_object().contains("result")) << outcome(tools);
  EXPECT_EQ(tools->at("result").at("owner"), nullptr) << outcome(tools);
  app_->desktop.pump_for(500ms);
  EXPECT_TRUE(frames("device_tool_transport_fault").empty());
  EXPECT_TRUE(frames("device_tool_receipt", foreign_id).empty());
  EXPECT_TRUE(frames("device_tool_progress").empty());
  EXPECT_TRUE(frames("device_owner").empty());
  EXPECT_TRUE(frames("device_tool_hello").empty());
}

// A lent command whose cancel could not be confirmed is answered uncertain and runs on to its end.
// What it held goes back then: the lent files and shell are not refused for a call that is over,
// neither after the owner's release and a new lending, nor for a run of this device's own.
TEST_F(RemoteDeviceFramesE2E, AnUnconfirmedCancelHoldsTheShellOnlyUntilItsCommandEnds) {
  if (!sandbox_or_skip()) GTEST_SKIP() << "bubblewrap cannot run here";
  connect(json::Array{"device_tools_v1", "device_receipt_v1"});
  const std::string slow_id = device_calls::invocation_id(11);
  const std::string sleeper = own_sleep(2);
  const std::string slow = sleeper + "; echo z >> k.txt";
  const auto unconfirmed = cancel_unconfirmed(slow_id, slow, sleeper);
  ASSERT_FALSE(unconfirmed.is_null());
  ASSERT_TRUE(eventually([&] { return file_text(workspace_ / "k.txt") == "z\n"; }));

  const auto write = [&](const std::string& id) { return write_item(id, workspace_ / (id + ".txt")); };
  const auto written = receipt_once_admitted(write);
  EXPECT_EQ(written.at("outcome"), json::Value("succeeded")) << json::to_string(written);
  auto held = answers_at_end();
  const auto ran = receipt_once_admitted([&](const std::string& id) { return exec_item(id, "cr1", "echo r > r.txt"); });
  EXPECT_EQ(ran.at("outcome"), json::Value("succeeded")) << json::to_string(ran);
  EXPECT_EQ(file_text(workspace_ / "r.txt"), "r\n");
  // The unconfirmed answer stays what it was.
  send_items("device_tools", "items", json::Array{exec_item(slow_id, "cr1", slow)});
  const auto replayed = wait_frames("device_tool_receipt", slow_id, 2);
  ASSERT_TRUE(replayed);
  EXPECT_EQ(replayed->at("receipt"), unconfirmed) << json::to_string(*replayed);

  const auto owned = wait_owner("cr1");
  ASSERT_TRUE(owned);
  send_items("device_release", "owners", json::Array{"cr1"});
  ASSERT_TRUE(wait_owner(nullptr, *owned + 1));
  lend("full_access");
  const auto again =
      receipt_once_admitted([&](const std::string& id) { return exec_item(id, "cr2", "echo a > a.txt"); }, 0ms);
  EXPECT_EQ(again.at("outcome"), json::Value("succeeded")) << json::to_string(again);
  EXPECT_EQ(file_text(workspace_ / "a.txt"), "a\n");
  held.reset();

  // A run of this device's own starts its command in the same folder.
  expect_own_command_runs();
}

// A cancelled command that runs on keeps what its call held while any process of it runs: the
// cloud run's next command waits for its end, and comes in as soon as that end is known, not when
// the cancelled call stopped waiting for its answer.
TEST_F(RemoteDeviceFramesE2E, ACancelledCommandHoldsTheShellUntilItsProcessesEnd) {
  if (!sandbox_or_skip()) GTEST_SKIP() << "bubblewrap cannot run here";
  connect(json::Array{"device_tools_v1", "device_receipt_v1"});
  const std::string sleeper = own_sleep(5);
  const auto unconfirmed =
      cancel_unconfirmed(device_calls::invocation_id(41), sleeper + "; echo z >> l3.txt", sleeper);
  ASSERT_FALSE(unconfirmed.is_null());

  // Whether the runtime's own record of the command says it has ended: the end is stored then, and
  // what the call held goes back with it.
  const auto end_stored = [&] {
    const auto listed = app_->desktop.call("process.list", json::Object{});
    if (!listed || !listed->as_object().contains("result")) return false;
    for (const auto& process : listed->at("result").as_array()) {
      if (text_member(process, "command").find(sleeper) == std::string::npos) continue;
      return text_member(process, "status") != "running";
    }
    return false;
  };
  // The calls refused although the end was stored when they were asked.
  const auto held = answers_at_end();
  int refused_after_end = 0;
  json::Value admitted;
  const auto until = Clock::now() + 60s;
  while (Clock::now() < until) {
    const bool ended = end_stored();
    const std::string id = device_calls::invocation_id(++calls_);
    send_items("device_tools", "items", json::Array{exec_item(id, "cr1", "true")});
    const auto receipt = wait_frames("device_tool_receipt", id);
    ASSERT_TRUE(receipt);
    const auto& answer = receipt->at("receipt");
    if (answer.at("outcome") != json::Value("rejected")) {
      ASSERT_FALSE(process_running(sleeper)) << json::to_string(answer);
      admitted = answer;
      break;
    }
    EXPECT_EQ(answer.at("data").at("code"), json::Value("resource_cleanup_pending")) << json::to_string(answer);
    if (ended) ++refused_after_end;
    app_->desktop.pump_for(50ms);
  }
  EXPECT_EQ(admitted.at("outcome"), json::Value("succeeded")) << json::to_string(admitted);
  EXPECT_EQ(file_text(workspace_ / "l3.txt"), "z\n");
  EXPECT_TRUE(end_stored()) << "the runtime lists no ended record of the command";
  EXPECT_EQ(refused_after_end, 0) << "calls refused once the command's end was stored";
}

// A new cloud run's call and that run's release sent back to back, at several gaps, then the call
// delivered again, as the relay may: whichever of the two the device takes up first, the call has
// one answer, a receipt, which its second delivery repeats, and the run that gave the device back
// never owns it again. The next cloud run's call is admitted.
TEST_F(RemoteDeviceFramesE2E, ACallAndItsRunsReleaseBackToBackLeaveNoOwner) {
  connect(json::Array{"device_tools_v1", "device_receipt_v1"});
  lend("full_access");
  const json::Object note{{"path", (workspace_ / "note.txt").string()}};
  const auto owner_now = [&] {
    const auto status = app_->desktop.call("device.tools.status", json::Object{});
    if (!status || !status->as_object().contains("result")) return json::Value("no status: " + outcome(status));
    return status->at("result").at("owner");
  };
  // The owner once it settles: none, unless it stays for 5 s.
  const auto settled_owner = [&] {
    json::Value owner;
    for (int i = 0; i < 50; ++i) {
      owner = owner_now();
      if (owner.is_null()) break;
      app_->desktop.pump_for(100ms);
    }
    return owner;
  };
  std::map<std::string, int> answers;  // how often each answer came, by outcome and code
  int runs = 0;
  for (const auto gap : {0ms, 2ms, 10ms, 50ms}) {
    for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(std::to_string(gap.count()) + " ms apart, try " + std::to_string(i));
      const std::string run = "cr-released-" + std::to_string(++runs);
      const std::string id = device_calls::invocation_id(++calls_);
      const auto call = item(id, run, tools_.at("read"), note);
      send_items("device_tools", "items", json::Array{call});
      if (gap > 0ms) std::this_thread::sleep_for(gap);
      send_items("device_release", "owners", json::Array{run});
      const auto receipt = wait_frames("device_tool_receipt", id);
      ASSERT_TRUE(receipt) << "no receipt; faults: " << frames("device_tool_transport_fault", id).size();
      // Ran before the release came (its own outcome, or cut short by the release's cancel), or
      // ended by the release before it ran.
      const auto& answer = receipt->at("receipt");
      const auto* executed = json::member(answer.at("data"), "executed");
      if (executed != nullptr && *executed == json::Value(false)) {
        EXPECT_EQ(text_member(answer.at("data"), "code"), "cancelled_before_dispatch") << json::to_string(answer);
      }
      ++answers[text_member(answer, "outcome") + "_" + text_member(answer.at("data"), "code")];
      ASSERT_EQ(settled_owner(), json::Value(nullptr));

      app_->desktop.pump_for(300ms);
      send_items("device_tools", "items", json::Array{call});
      const auto again = wait_frames("device_tool_receipt", id, 2);
      ASSERT_TRUE(again) << "the second delivery was not answered";
      EXPECT_EQ(again->at("receipt"), receipt->at("receipt"));
      EXPECT_TRUE(frames("device_tool_transport_fault", id).empty());
      ASSERT_EQ(owner_now(), json::Value(nullptr));

      const std::string next_run = "cr-next-" + std::to_string(runs);
      const std::string next = device_calls::invocation_id(++calls_);
      send_items("device_tools", "items", json::Array{item(next, next_run, tools_.at("read"), note)});
      const auto admitted = wait_frames("device_tool_receipt", next);
      ASSERT_TRUE(admitted) << "no receipt; faults: " << frames("device_tool_transport_fault", next).size();
      EXPECT_EQ(admitted->at("receipt").at("outcome"), json::Value("succeeded")) << json::to_string(*admitted);
      send_items("device_release", "owners", json::Array{next_run});
      ASSERT_EQ(settled_owner(), json::Value(nullptr));
    }
  }
  for (const auto& [answer, count] : answers) RecordProperty("answered_" + answer, count);
}

// The relay gives a run back in any order against the run's calls and the device's starts. A run
// whose call took the device, or came to it however close to the run's release, or was admitted
// before a start, is remembered with the runs that owned the device: the releases of as many runs
// the device never knew as it remembers of them do not push it out, and its late call takes
// nothing. The release beside its call is held, once it wrote what it remembers, until the call
// has come (its row is written), the order a loaded machine may give the two.
TEST_F(RemoteDeviceFramesE2E, ARunGivenBackInAnyOrderNeverTakesTheDeviceAgain) {
  connect(json::Array{"device_tools_v1", "device_receipt_v1"});
  lend("full_access");
  enum class Order { after_its_call, beside_its_call, after_a_start };
  struct Case {
    const char* name;
    Order order;
  };
  const Case cases[] = {
      {"released once its call took the device", Order::after_its_call},
      {"released as its call comes, the call inside the release", Order::beside_its_call},
      {"released after a start, its call admitted before it", Order::after_a_start},
  };
  const auto stored = [&](const std::string& sql) { return !stored_rows(data_, sql).empty(); };
  const auto owner_now = [&] {
    const auto status = app_->desktop.call("device.tools.status", json::Object{});
    if (!status || !status->as_object().contains("result")) return json::Value("no status: " + outcome(status));
    return status->at("result").at("owner");
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = "cr-given-back-" + std::to_string(++n);
    const std::string first = device_calls::invocation_id(++calls_);
    const std::string released_row = "SELECT 1 FROM device_released_runs WHERE cloud_run_id='" + run + "'";
    if (c.order == Order::beside_its_call) {
      auto held = std::make_unique<HoldFile>(holds_ / "release");
      send_items("device_release", "owners", json::Array{run});
      ASSERT_TRUE(eventually([&] { return stored(released_row); }));
      send_items("device_tools", "items", json::Array{read_item(first, run)});
      ASSERT_TRUE(eventually([&] { return stored("SELECT 1 FROM device_invocations WHERE id='" + first + "'"); }));
      held.reset();
      const auto receipt = wait_frames("device_tool_receipt", first);
      ASSERT_TRUE(receipt);
      const auto& answer = receipt->at("receipt");
      EXPECT_EQ(text_member(answer.at("data"), "code"), "cancelled_before_dispatch") << json::to_string(answer);
      for (const auto& frame : frames("device_owner")) {
        EXPECT_NE(json::member_or_null(frame.as_object(), "cloud_run_id"), json::Value(run)) << "it took the device";
      }
    } else {
      send_items("device_tools", "items", json::Array{read_item(first, run)});
      const auto receipt = wait_frames("device_tool_receipt", first);
      ASSERT_TRUE(receipt);
      EXPECT_EQ(receipt->at("receipt").at("outcome"), json::Value("succeeded")) << json::to_string(*receipt);
      const auto owned = wait_owner(json::Value(run));
      ASSERT_TRUE(owned);
      if (c.order == Order::after_its_call) {
        send_items("device_release", "owners", json::Array{run});
        ASSERT_TRUE(wait_owner(nullptr, *owned + 1));
      } else {
        const auto identity = app_->desktop.identity();
        app_->session.program().kill();
        app_.reset();
        connect(json::Array{"device_tools_v1", "device_receipt_v1"}, identity);
        lend("full_access");
        send_items("device_release", "owners", json::Array{run});
        ASSERT_TRUE(eventually([&] { return stored(released_row); }));
      }
    }
    // The device remembers this many runs that never owned it; one release at a time, so these
    // come after the run's.
    for (std::size_t i = 0; i < 512; ++i) {
      const auto released = app_->desktop.call("device.tools.release",
                                                json::Object{{"cloud_run_id", run + "-unknown-" + std::to_string(i)}});
      ASSERT_TRUE(released && released->as_object().contains("result")) << outcome(released);
      ASSERT_EQ(released->at("result"), (json::Object{{"released", false}}));
    }
    const std::string late = device_calls::invocation_id(++calls_);
    send_items("device_tools", "items", json::Array{read_item(late, run)});
    const auto answer = wait_frames("device_tool_receipt", late);
    ASSERT_TRUE(answer);
    EXPECT_EQ(text_member(answer->at("receipt").at("data"), "code"), "cancelled_before_dispatch")
        << json::to_string(*answer);
    EXPECT_EQ(owner_now(), json::Value(nullptr));
  }
}

// A cancel reaches only a call of its own cloud run. Another run's cancel of an id not yet seen,
// alone or followed by that run's release, leaves the call that later comes under that id to run;
// another run's cancel of a running call leaves it running to its end. The relay's copies of a
// call are sent until one is answered, as the relay does with a call it has no answer for.
TEST_F(RemoteDeviceFramesE2E, ACancelReachesOnlyItsOwnRunsCall) {
  if (!sandbox_or_skip()) GTEST_SKIP() << "bubblewrap cannot run here";
  connect(json::Array{"device_tools_v1", "device_receipt_v1"});
  lend("full_access");
  // Sends `call` until it is answered; its receipt.
  const auto answered = [&](const json::Object& call) -> json::Value {
    const std::string id(call.at("id").as_string());
    for (int i = 0; i < 20; ++i) {
      send_items("device_tools", "items", json::Array{call});
      if (auto receipt = wait_frames("device_tool_receipt", id, 1, 2s)) return receipt->at("receipt");
    }
    return nullptr;
  };
  struct Case {
    std::string name;
    bool release;  // the other run's release follows its cancel
  } cases[] = {{"another run's cancel first", false}, {"another run's cancel and release first", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = device_calls::invocation_id(++calls_);
    const std::string file = "xc" + std::to_string(++n) + ".txt";
    auto foreign = exec_item(id, "cxB-" + std::to_string(n), "echo c >> " + file);
    foreign["cancel"] = true;
    send_items("device_tools", "items", json::Array{foreign});
    if (c.release) send_items("device_release", "owners", json::Array{foreign.at("cloud_run_id")});
    const auto held = answers_at_end();
    const auto receipt = answered(exec_item(id, "cxA-" + std::to_string(n), "echo c >> " + file));
    EXPECT_EQ(text_member(receipt, "outcome"), "succeeded") << json::to_string(receipt);
    EXPECT_EQ(file_text(workspace_ / file), "c\n");
    send_items("device_release", "owners", json::Array{"cxA-" + std::to_string(n)});
    ASSERT_TRUE(eventually([&] {
      return app_->desktop.call("device.tools.status", json::Object{})->at("result").at("owner").is_null();
    }));
  }

  // A running call: another run's cancel is ignored, the call's own would have stopped it.
  const std::string id = device_calls::invocation_id(++calls_);
  const std::string sleeper = own_sleep(1);
  const auto running = exec_item(id, "cxA-running", sleeper + "; echo v >> xv.txt");
  send_items("device_tools", "items", json::Array{running});
  ASSERT_TRUE(wait_dispatched(id));
  ASSERT_TRUE(wait_running(sleeper));
  auto foreign = exec_item(id, "cxB-running", sleeper + "; echo v >> xv.txt");
  foreign["cancel"] = true;
  send_items("device_tools", "items", json::Array{foreign});
  const auto receipt = wait_frames("device_tool_receipt", id);
  ASSERT_TRUE(receipt);
  const auto& answer = receipt->at("receipt");
  EXPECT_NE(text_member(answer, "outcome"), "cancelled") << json::to_string(answer);
  EXPECT_NE(text_member(answer.at("data"), "code"), "tool_cancel_unconfirmed") << json::to_string(answer);
  EXPECT_TRUE(eventually([&] { return file_text(workspace_ / "xv.txt") == "v\n"; }));
  EXPECT_NE(runtime_log(data_).find("remote_device_cancel_ignored"), std::string::npos);
}

// A cancel that overtakes its own call, at several gaps, and the relay's copies of the call until
// one is answered: the call runs at most once, and every answer to it is the same.
TEST_F(RemoteDeviceFramesE2E, ACancelThatOvertakesItsCallLeavesOneRecordOfIt) {
  if (!sandbox_or_skip()) GTEST_SKIP() << "bubblewrap cannot run here";
  connect(json::Array{"device_tools_v1", "device_receipt_v1"});
  lend("full_access");
  const auto held = answers_at_end();
  int n = 0;
  for (const auto gap : {0ms, 2ms, 10ms}) {
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(std::to_string(gap.count()) + " ms apart, try " + std::to_string(i));
      const std::string id = device_calls::invocation_id(++calls_);
      const std::string file = "u" + std::to_string(++n) + ".txt";
      const auto call = exec_item(id, "cr-overtaken", "echo u >> " + file);
      auto cancel = call;
      cancel["cancel"] = true;
      send_items("device_tools", "items", json::Array{cancel});
      if (gap > 0ms) std::this_thread::sleep_for(gap);
      std::optional<json::Value> first;
      for (int copy = 0; copy < 20 && !first; ++copy) {
        send_items("device_tools", "items", json::Array{call});
        first = wait_frames("device_tool_receipt", id, 1, 2s);
      }
      ASSERT_TRUE(first) << "never answered; faults: " << frames("device_tool_transport_fault", id).size();
      app_->desktop.pump_for(300ms);
      const auto answers = frames("device_tool_receipt", id).size();
      send_items("device_tools", "items", json::Array{call});
      ASSERT_TRUE(wait_frames("device_tool_receipt", id, answers + 1));
      for (const auto& each : frames("device_tool_receipt", id)) EXPECT_EQ(each.at("receipt"), first->at("receipt"));
      // Ran to its end, or cancelled before it ran.
      const auto outcome = text_member(first->at("receipt"), "outcome");
      EXPECT_TRUE(outcome == "succeeded" || outcome == "cancelled") << json::to_string(*first);
      EXPECT_EQ(file_text(workspace_ / file), outcome == "cancelled" ? "" : "u\n");
    }
  }
}

// A lent command whose worker does not answer its stop (it is stopped itself), stopped by the
// desktop: the runtime kills and reaps the worker, finds nothing of the command left, and settles
// it there and then. The desktop's own next command is admitted, and the cloud run's release frees
// the device, all without a restart.
TEST_F(RemoteDeviceFramesE2E, AStoppedWorkerKilledOnItsStopGivesBackWhatItHeld) {
  if (!sandbox_or_skip()) GTEST_SKIP() << "bubblewrap cannot run here";
  connect(json::Array{"device_tools_v1", "device_receipt_v1"});
  lend("full_access");
  const std::string sleeper = own_sleep(300);
  const std::string id = device_calls::invocation_id(++calls_);
  send_items("device_tools", "items", json::Array{exec_item(id, "cr1", sleeper)});
  const auto started = wait_frames("device_tool_receipt", id);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->at("receipt").at("outcome"), json::Value("pending")) << json::to_string(*started);
  const std::string process(text_member(started->at("receipt").at("data"), "id"));
  ASSERT_FALSE(process.empty()) << json::to_string(*started);
  ASSERT_TRUE(wait_running(sleeper));
  const auto workers = children_of(app_->session.program().pid(), "--shell-worker");
  ASSERT_EQ(workers.size(), 1u);
  ASSERT_EQ(::kill(workers.front(), SIGSTOP), 0);

  const auto stopped = app_->desktop.call("process.stop", json::Object{{"id", process}});
  ASSERT_TRUE(stopped && stopped->as_object().contains("result")) << outcome(stopped);
  EXPECT_EQ(stopped->at("result"), (json::Object{{"cancelling", true}, {"id", process}}));
  EXPECT_FALSE(process_running(sleeper));
  EXPECT_FALSE(kovra::testing::running(workers.front()));

  // A run of this device's own starts its command in the same folder.
  expect_own_command_runs();

  // The cloud run gives the device back, and another's call is admitted.
  const auto owned = wait_owner("cr1");
  ASSERT_TRUE(owned);
  send_items("device_release", "owners", json::Array{"cr1"});
  ASSERT_TRUE(wait_owner(nullptr, *owned + 1));
  const auto status = app_->desktop.call("remote.host.status", json::Object{});
  ASSERT_TRUE(status && status->as_object().contains("result")) << outcome(status);
  EXPECT_EQ(status->at("result").at("error"), nullptr) << outcome(status);
  const auto next = receipt_once_admitted([&](const std::string& call) { return read_item(call, "cr2"); }, 0ms);
  EXPECT_EQ(next.at("outcome"), json::Value("succeeded")) << json::to_string(next);
}

// The same cancel cut short by a kill while its command still runs: the next start ends the
// command, finds nothing of it left and gives its hold back before the first lent call.
TEST_F(RemoteDeviceFramesE2E, AnUnconfirmedCancelCutByAKillIsGivenBackAtTheNextStart) {
  if (!sandbox_or_skip()) GTEST_SKIP() << "bubblewrap cannot run here";
  connect(json::Array{"device_tools_v1", "device_receipt_v1"});
  const std::string sleeper = own_sleep(30);
  ASSERT_FALSE(
      cancel_unconfirmed(device_calls::invocation_id(21), sleeper + "; echo late >> late.txt", sleeper).is_null());
  ASSERT_TRUE(process_running(sleeper));
  const auto identity = app_->desktop.identity();
  app_->session.program().kill();
  app_.reset();

  connect(json::Array{"device_tools_v1", "device_receipt_v1"}, identity);
  lend("full_access");
  EXPECT_FALSE(process_running(sleeper));
  const auto held = answers_at_end();
  const auto ran =
      receipt_once_admitted([&](const std::string& id) { return exec_item(id, "cr1", "echo r > r.txt"); }, 0ms);
  EXPECT_EQ(ran.at("outcome"), json::Value("succeeded")) << json::to_string(ran);
  EXPECT_EQ(file_text(workspace_ / "r.txt"), "r\n");
  const auto wrote =
      receipt_once_admitted([&](const std::string& id) { return write_item(id, workspace_ / "after.txt"); }, 0ms);
  EXPECT_EQ(wrote.at("outcome"), json::Value("succeeded")) << json::to_string(wrote);
  EXPECT_FALSE(fs::exists(workspace_ / "late.txt"));
}

// A release naming no cloud run (an owner that is not text) is malformed: it is dropped, and
// the host reports no failed clean-up for it; a well-formed release beside it still frees the device.
TEST_F(RemoteDeviceFramesE2E, AReleaseOfAnOwnerThatIsNotTextIsIgnored) {
  connect(json::Array{"device_tools_v1", "device_receipt_v1"});
  lend("supervised");
  const std::string read_id = device_calls::invocation_id(31);
  send_items("device_tools", "items", json::Array{read_item(read_id)});
  ASSERT_TRUE(wait_frames("device_tool_receipt", read_id));
  const auto owned = wait_owner("cr1");
  ASSERT_TRUE(owned);
  send_items("device_release", "owners", json::Array{5, nullptr, json::Object{{"id", "cr1"}}});
  app_->desktop.pump_for(1000ms);
  auto status = app_->desktop.call("remote.host.status", json::Object{});
  ASSERT_TRUE(status && status->as_object().contains("result")) << outcome(status);
  EXPECT_EQ(status->at("result").at("error"), nullptr) << outcome(status);
  EXPECT_EQ(app_->desktop.call("device.tools.status", json::Object{})->at("result").at("owner"), json::Value("cr1"));
  send_items("device_release", "owners", json::Array{true, "cr1"});
  EXPECT_TRUE(wait_owner(nullptr, *owned + 1));
  status = app_->desktop.call("remote.host.status", json::Object{});
  EXPECT_EQ(status->at("result").at("error"), nullptr) << outcome(status);
}

}  // namespace
}  // namespace kovra::e2e::remote_device_frames
