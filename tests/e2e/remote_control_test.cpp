// This device as a controller over stdio: `remote.control` against the loopback relay, with the
// scripted desktop app. Each action's signed request and reply, and its refusal when the relay
// answers 404, 500 or nothing; the queries as sent; identifiers refused before any request; the
// upload limits, with a device file and a FIFO refused at once; drafts across a hard kill; the
// import; and `remote.host.close`, after which every action is refused.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include "e2e/relay_suite.hpp"
#include "e2e/remote_desktop.hpp"
#include "kovra/base/sha256.hpp"

namespace kovra::e2e::remote_control {
namespace {

using namespace std::chrono_literals;
using kovra::testing::FakeProvider;
using kovra::testing::RelayDevice;
using kovra::testing::RelayReply;
using kovra::testing::RelayRequest;
using kovra::testing::RelayRoute;
using kovra::testing::TestRelay;

// Looked for with find inside the outcome and never compared whole, so these tests do not depend
// on the code or prefix that the runtime puts in front of it.
constexpr std::string_view kParamsText = "Thông tin gửi tới runtime chưa hợp lệ.";
// Each of these is 36 characters long. The identifier tests cut and extend kHost on that basis,
// and they upper-case it, so it has to contain letters whose case can change.
const std::string kHost = "0f0e0d0c-0b0a-4090-8070-605040302010";
const std::string kConversation = "11111111-2222-4333-8444-555555555555";
const std::string kCommand = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string kController = "12345678-1234-4234-8234-123456789abc";

// Text that is no JSON records a failure but does not stop the test, and the caller gets a default
// value. Tests that go on to read members therefore assert is_object() first; otherwise the next
// at() would work on that default.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// Has the full set of members the runtime expects in an overview. A reply cut down to {"items":[]}
// is refused as remote_protocol_unsupported, so a member dropped here would break every test that
// reads the overview.
const json::Value kOverview = parse(R"({"items":[],"next_cursor":null,"cursors":{},"indexing":false})");
// Version 1 is what the runtime accepts here, and another test replaces this with version 2 to see
// the refusal. The expected replies are made with json::to_string from this same value, so the
// runtime must hand it on with nothing added or lost.
const json::Value kCapabilities =
    parse(R"({"version":1,"grant_revision":0,"grant":{},"models":[],"agents":[],"limits":{},"settings":{}})");
const json::Value kSnapshot = parse(
    R"({"conversation":{"id":"c"},"messages":[],"runs":[],"activities":[],"approval":null,"queued_inputs":[],)"
    R"("revision":3,"event_cursor":7,"next_cursor":null})");

// A failure reply as the desktop app reads it: the bare code as a RUNTIME_ERROR's message.
std::string failed(std::string_view code) { return "error RUNTIME_ERROR: " + std::string(code); }

// Used to check that a closed account refuses every action. The list is kept by hand, so an action
// added to the runtime is covered only once its name is added here.
constexpr const char* kActions[] = {
    "status",       "enable",        "disable",      "devices", "overview", "overview.watch", "preferences", "revoke",
    "capabilities", "conversations", "conversation", "receipt", "command",  "upload",         "watch",       "unwatch",
    "draft.get",    "draft.save",    "draft.move",   "unlink",  "restore",  "resource.get"};

// Both members are always present. Tests that need params with a member missing, a member too many
// or another shape build the object themselves instead of going through here.
json::Object control(std::string_view action, json::Value value = json::Object{}) {
  return json::Object{{"action", action}, {"value", std::move(value)}};
}

// The requests the controller sent: registration with the relay left out.
std::vector<RelayRequest> controller_requests(const TestRelay& relay) {
  std::vector<RelayRequest> out;
  for (auto& request : relay.requests()) {
    // Counting these would upset the checks that one action sends exactly one request, because
    // registration belongs to the link and not to the action.
    if (request.route == RelayRoute::challenges || request.route == RelayRoute::register_device) continue;
    out.push_back(std::move(request));
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own provider
// and an empty data directory. A runtime is started only when the test asks for one, through
// linked() or by making a RelayApp directly.
class RemoteControlE2E : public RelaySuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_->ready());
    // Scripts are cleared before anything is seeded, so no reply scripted earlier can answer a
    // request of this test in place of the data put below.
    relay_->clear_scripts();
    relay_->clear_log();
    relay_->put_overview(kOverview);
    relay_->put_capabilities(kHost, kCapabilities);
    relay_->put_conversation(kHost, kConversation, kSnapshot);
    relay_->put_conversations(kHost, parse(R"({"items":[{"id":"c"}],"next_cursor":null})"));
    // The command_id here is not the kCommand that the test asks for. The reply is still expected
    // back as it stands, which shows that a receipt is passed on without comparing the two.
    relay_->put_receipt(kHost, kCommand, parse(R"({"command_id":"x","status":"applied"})"));
  }

  // A runtime on `data`, linked to the relay with `identity` (a fresh one when none), whose device
  // the relay knows.
  std::unique_ptr<RelayApp> linked(const std::filesystem::path& data,
                                   std::optional<kovra::testing::RelayIdentity> identity = std::nullopt) {
    // The order matters: the program must be ready before it can link, and the identity is read
    // only after the link has set it. Passing an identity lets a second runtime on the same
    // directory come back as the same device. The checks are EXPECT because the fatal ASSERT
    // macros need a function that returns void.
    auto app = std::make_unique<RelayApp>(*relay_, provider_, data);
    EXPECT_TRUE(app->session.ready()) << app->session.program().stderr_text();
    EXPECT_EQ(outcome(app->desktop.link(*relay_, std::move(identity))), R"({"linked":true})");
    know_device(*relay_, *app->desktop.identity(), "Controller", 1);
    return app;
  }

  // Flattens a reply into one string: the result as JSON text, or "error CODE: message". Tests can
  // then compare exact strings, and `rfind("error", 0)` tells the two apart: it gives 0 when the
  // text starts with "error" and npos when it does not.
  static std::string call(RemoteDesktop& desktop, std::string_view action, json::Value value = json::Object{}) {
    return outcome(desktop.call("remote.control", control(action, std::move(value))));
  }

  // These outlive any runtime created in a test body, since locals of the body are destroyed
  // before the fixture. The data directory is therefore still there while the runtime goes away.
  FakeProvider provider_;
  TempDir dir_;
};


// Every action that reaches the relay: the one signed request it sends (method, path, query) and
// the reply, then the same action when the relay answers 404, answers 500, or drops the connection
// without an answer. The reads the cache answers are left to the cache's own suite for 500.
TEST_F(RemoteControlE2E, ActionsSendOneSignedRequestAndPassTheRefusalOn) {
  auto app = linked(dir_.path());
  auto& desktop = app->desktop;
  // The id of this device is part of the unlink and restore paths, so it must be read after
  // linking and before the rows are built.
  const std::string own = app->desktop.identity()->id;
  // An empty `reply` means the text is not compared and the action only has to succeed. Of the
  // reads, `conversations` and `receipt` are not marked cached, so they must report a 500 or a
  // dropped connection as an error.
  struct Row {
    std::string action;
    json::Value value;
    RelayRoute route;
    std::string method;
    std::string path;
    std::string query;
    std::string reply;
    bool cached;  // a 500 may be answered from the cache
  };
  const json::Value host = json::Object{{"host_id", kHost}};
  // The relay paths are written out in full instead of being derived from the action, so a change
  // in how the runtime builds a path shows up here. For example, `receipt` with id kCommand must
  // go to the host's /commands/ path, although the action's name says nothing of commands.
  const std::vector<Row> rows = {
      {"devices", json::Object{}, RelayRoute::list_devices, "GET", "/remote/devices", "", "", true},
      {"overview", json::Object{}, RelayRoute::overview, "GET", "/remote/overview",
       "q=&archived=false&active=false&features=agents.v1", json::to_string(kOverview), true},
      {"capabilities", host, RelayRoute::capabilities, "GET", "/remote/hosts/" + kHost + "/capabilities",
       "features=overview.v1", json::to_string(kCapabilities), true},
      {"conversations", host, RelayRoute::conversations, "GET", "/remote/hosts/" + kHost + "/conversations",
       "q=&archived=false", R"({"items":[{"id":"c"}],"next_cursor":null})", false},
      {"conversation", json::Object{{"host_id", kHost}, {"id", kConversation}}, RelayRoute::conversation, "GET",
       "/remote/hosts/" + kHost + "/conversations/" + kConversation, "features=overview.v1&features=agents.v1",
       json::to_string(kSnapshot), true},
      {"receipt", json::Object{{"host_id", kHost}, {"id", kCommand}}, RelayRoute::receipt, "GET",
       "/remote/hosts/" + kHost + "/commands/" + kCommand, "", R"({"command_id":"x","status":"applied"})", false},
      {"command", json::Object{{"host_id", kHost}, {"command", parse(R"({"id":"c1","kind":"run.cancel"})")}},
       RelayRoute::command, "POST", "/remote/hosts/" + kHost + "/commands", "", "", false},
      {"unlink", json::Object{{"id", kController}}, RelayRoute::unlink_controller, "DELETE",
       "/remote/devices/" + own + "/controllers/" + kController, "", "", false},
      {"restore", json::Object{{"id", kController}}, RelayRoute::restore_controller, "PUT",
       "/remote/devices/" + own + "/controllers/" + kController, "", "", false},
  };
  for (const auto& row : rows) {
    // The log is emptied for each row so that the count of one below covers the first call of this
    // row alone, not the refused tries of the row before.
    relay_->clear_log();
    const std::string reply = call(desktop, row.action, row.value);
    if (!row.reply.empty()) {
      EXPECT_EQ(reply, row.reply) << row.action;
    }
    EXPECT_EQ(reply.rfind("error", 0), std::string::npos) << row.action << ": " << reply;
    const auto sent = controller_requests(*relay_);
    // Fatal, because the lines after it index sent[0].
    ASSERT_EQ(sent.size(), 1u) << row.action;
    EXPECT_EQ(sent[0].route, row.route) << row.action;
    EXPECT_EQ(sent[0].method, row.method) << row.action;
    EXPECT_EQ(sent[0].path, row.path) << row.action;
    EXPECT_EQ(sent[0].query, row.query) << row.action;
    EXPECT_TRUE(sent[0].is_signed) << row.action;
    EXPECT_EQ(sent[0].refusal, "") << row.action;

    // A scripted reply answers one request and is then used up: each later script in this loop
    // meets its own call, and the plain `devices` call after the loop succeeds again. The 404 is
    // tried on cached reads too, because a client error is not covered by the cache.
    relay_->script(row.route, RelayReply::code(404, "remote_not_found"));
    EXPECT_EQ(call(desktop, row.action, row.value), failed("remote_not_found")) << row.action;
    if (row.cached) continue;
    relay_->script(row.route, RelayReply::html_500());
    // Only the start of the message is checked, since an HTML body carries no code of the relay to
    // compare with. What matters is that a code starting with "remote_" comes out and not the page
    // itself.
    EXPECT_EQ(call(desktop, row.action, row.value).rfind("error RUNTIME_ERROR: remote_", 0), 0u) << row.action;
    relay_->script(row.route, RelayReply::reset_mid_body());
    EXPECT_EQ(call(desktop, row.action, row.value), failed("remote_unreachable")) << row.action;
  }
  // The device list gains this device's id; the command went to the relay unchanged.
  const auto devices = parse(call(desktop, "devices"));
  // parse() gives a default value when the call returned an error text, so this stops the test
  // before at() is used on it.
  ASSERT_TRUE(devices.is_object());
  EXPECT_EQ(text_of(devices.at("own_id")), own);
  ASSERT_FALSE(relay_->commands().empty());
  EXPECT_EQ(json::to_string(relay_->commands().back()), R"({"id":"c1","kind":"run.cancel"})");
  // Exactly two entries, although unlink and restore were each called four times: the tries
  // answered with 404, 500 or a dropped connection left no change at the relay.
  EXPECT_EQ(relay_->controller_changes(),
            (std::vector<std::string>{"DELETE " + own + "/" + kController, "PUT " + own + "/" + kController}));

  // `revoke` deletes another device of the account.
  RelayDevice other;
  other.id = kHost;
  other.name = "Other";
  other.platform = "linux";
  other.public_key = app->desktop.identity()->public_key;
  // The device must be known to the relay first, or `revoke` would already answer
  // remote_device_unavailable, as it does on the second call once the record is gone.
  relay_->put_device(other);
  relay_->clear_log();
  EXPECT_EQ(call(desktop, "revoke", host).rfind("error", 0), std::string::npos);
  const auto revoked = controller_requests(*relay_);
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].method + " " + revoked[0].path, "DELETE /remote/devices/" + kHost);
  EXPECT_FALSE(relay_->device(kHost));
  EXPECT_EQ(call(desktop, "revoke", host), failed("remote_device_unavailable"));

  // The actions that stay on this device, and the host's own operations.
  EXPECT_NE(call(desktop, "status").find(R"("enabled":false)"), std::string::npos);
  // A grant that is a bare string and a grant that is missing get the same refusal, so `enable`
  // accepts only a grant object.
  EXPECT_EQ(call(desktop, "enable", json::Object{{"grant", "scoped"}}), failed("remote_grant_invalid"));
  EXPECT_EQ(call(desktop, "enable"), failed("remote_grant_invalid"));
  // The answers are set before `enable`, so that a host call for any of these, made while the
  // device is being enabled, finds its reply waiting.
  desktop.answer("bootstrap", HostCallAnswer::ok(parse(R"({"active_runs":[],"settings":{}})")));
  desktop.answer("mcp.list", HostCallAnswer::ok(json::Array{}));
  desktop.answer("provider.models", HostCallAnswer::ok(parse(R"({"models":[{"id":"m1"}],"has_more":false})")));
  EXPECT_EQ(call(desktop, "enable", json::Object{{"grant", parse(R"({"version":3,"revision":1,"mode":"scoped"})")}}),
            R"({"enabled":true})");
  // Enabling is not only local: the relay's own record of the device must show it as a host as
  // well.
  EXPECT_EQ(relay_->device(own)->host_enabled, true);
  EXPECT_NE(call(desktop, "status").find(R"("enabled":true)"), std::string::npos);
  EXPECT_NE(call(desktop, "disable").find(R"("enabled":false)"), std::string::npos);
  // With no last_host the action only reads, and the default is "local". With one it stores the
  // value, which must be exactly "local" or an identifier. "LOCAL" is neither, and the read after
  // its refusal shows that the stored kHost was left alone.
  EXPECT_EQ(call(desktop, "preferences"), R"({"last_host":"local"})");
  EXPECT_EQ(call(desktop, "preferences", json::Object{{"last_host", kHost}}), R"({"last_host":")" + kHost + R"("})");
  EXPECT_EQ(call(desktop, "preferences", json::Object{{"last_host", "LOCAL"}}),
            failed("remote_identifier_invalid"));
  EXPECT_EQ(call(desktop, "preferences"), R"({"last_host":")" + kHost + R"("})");
  EXPECT_EQ(call(desktop, "preferences", json::Object{{"last_host", "local"}}), R"({"last_host":"local"})");
  EXPECT_EQ(call(desktop, "watch", json::Object{{"host_id", kHost}, {"after", 5}}), R"({"watching":true})");
  EXPECT_EQ(call(desktop, "unwatch"), "{}");
  const auto watching =
      parse(call(desktop, "overview.watch", json::Object{{"selected", json::Array{kHost, kConversation}}}));
  ASSERT_TRUE(watching.is_object());
  EXPECT_EQ(watching.at("watching"), true);
  // Only the type is checked, because the test does not wait for the socket and the connection may
  // be in any state by now.
  EXPECT_TRUE(watching.at("connection").at("state").is_string());
  EXPECT_EQ(call(desktop, "unwatch"), "{}");
  // Done last, so that the search covers what all the actions above have written to the data
  // directory and sent to the relay.
  EXPECT_TRUE(leaked_secrets(dir_.path(), *relay_, *app->desktop.identity()).empty());
}

// The queries as the relay receives them: form-encoded, pairs in their order, only identifiers
// verbatim, flags true only for the JSON value true.
TEST_F(RemoteControlE2E, QueriesAreFormEncodedInTheirOrder) {
  auto app = linked(dir_.path());
  auto& desktop = app->desktop;
  struct Row {
    std::string action;
    json::Value value;
    std::string query;
  };
  // Traced: "a b&c" becomes a+b%26c, as a space turns into + and & is escaped. `archived` given as
  // the string "true" counts as false, a null host_id drops the host pair, and q given as the
  // number 5 becomes empty. `before` is written as JSON first and encoded after that, so the
  // string c1 keeps its quotes as %22c1%22. The letter é is two bytes in UTF-8, hence %C3%A9.
  const std::vector<Row> rows = {
      {"overview", json::Object{{"q", "a b&c"}, {"archived", true}, {"host_id", kHost}},
       "q=a+b%26c&archived=true&active=false&features=agents.v1&host=" + kHost},
      {"overview", json::Object{{"archived", "true"}, {"active", true}, {"host_id", nullptr}},
       "q=&archived=false&active=true&features=agents.v1"},
      {"overview", json::Object{{"q", 5}, {"before", parse(R"(["2026-01-01","x"])")}},
       "q=&archived=false&active=false&features=agents.v1&before=%5B%222026-01-01%22%2C%22x%22%5D"},
      {"conversations", json::Object{{"host_id", kHost}, {"q", "é"}, {"before", "c1"}},
       "q=%C3%A9&archived=false&before=%22c1%22"},
      {"conversation", json::Object{{"host_id", kHost}, {"id", kConversation}, {"before", parse(R"(["a","b"])")}},
       "features=overview.v1&features=agents.v1&before=%5B%22a%22%2C%22b%22%5D"},
  };
  for (const auto& row : rows) {
    relay_->clear_log();
    // SetUp has seeded a reply for each of these reads, so an error here comes from the runtime
    // refusing or changing the request.
    EXPECT_EQ(call(desktop, row.action, row.value).rfind("error", 0), std::string::npos) << row.query;
    const auto sent = controller_requests(*relay_);
    ASSERT_EQ(sent.size(), 1u) << row.query;
    EXPECT_EQ(sent[0].query, row.query);
  }
}

// A reply the contract refuses is not passed on; other replies pass as the relay sent them.
TEST_F(RemoteControlE2E, ContractReadsRefuseAReplyOfAnotherShape) {
  auto app = linked(dir_.path());
  // Lacks next_cursor, cursors and indexing. The data directory is new and nothing has been read
  // before, so no earlier good overview can stand in for the refused one.
  relay_->put_overview(parse(R"({"items":[]})"));
  EXPECT_EQ(call(app->desktop, "overview"), failed("remote_protocol_unsupported"));
  relay_->put_capabilities(kHost, parse(R"({"version":2})"));
  EXPECT_EQ(call(app->desktop, "capabilities", json::Object{{"host_id", kHost}}),
            failed("remote_protocol_unsupported"));
}

// Bad params fail with the common text; an identifier that is not 36 hex digits or hyphens fails
// before any request is sent; an upper-case one is used verbatim.
TEST_F(RemoteControlE2E, BadParamsAndIdentifiersSendNothing) {
  auto app = linked(dir_.path());
  auto& desktop = app->desktop;
  // In turn: an unknown action, a member too many, a value that is no object, no action at all, an
  // array of one, an array of three, and a bare string. All of them must end in the same text.
  const std::vector<json::Value> bad_params = {
      json::Object{{"action", "nope"}},
      json::Object{{"action", "status"}, {"extra", 1}},
      json::Object{{"action", "status"}, {"value", "x"}},
      json::Object{{"value", json::Object{}}},
      parse(R"(["status"])"),
      parse(R"(["status",{},1])"),
      json::Value("status"),
  };
  for (const auto& params : bad_params) {
    EXPECT_EQ(outcome(desktop.call("remote.control", params)).find(kParamsText) != std::string::npos, true)
        << json::to_string(params);
  }
  // The desktop protocol's request check takes params as an object: the pair form stops there.
  EXPECT_NE(outcome(desktop.call("remote.control", parse(R"(["status",null])"))).find(kParamsText),
            std::string::npos);
  // `value` may be left out altogether, unlike a value of the wrong type, which is refused above.
  EXPECT_NE(outcome(desktop.call("remote.control", json::Object{{"action", "status"}})).find(R"("enabled")"),
            std::string::npos);

  // Cleared only now, because the `status` calls above may have led to requests of their own.
  relay_->clear_log();
  const std::string shorter = kHost.substr(1);
  // One character short, one too long, then 36 characters ending in "/" or "%", which would alter
  // a URL path if let through, and last two values that are no strings.
  const std::vector<json::Value> bad_ids = {json::Value(shorter), json::Value(kHost + "0"),
                                            json::Value(kHost.substr(0, 35) + "/"),
                                            json::Value(kHost.substr(0, 35) + "%"),
                                            json::Value(nullptr), json::Value(7)};
  // Each pair names an action and the one member to spoil. With 15 pairs and 6 bad values, less
  // the skipped one, this makes 89 calls.
  const std::vector<std::pair<std::string, std::string>> actions = {
      {"capabilities", "host_id"}, {"conversations", "host_id"}, {"conversation", "host_id"}, {"receipt", "host_id"},
      {"command", "host_id"},      {"upload", "host_id"},        {"watch", "host_id"},        {"revoke", "host_id"},
      {"resource.get", "host_id"}, {"unlink", "id"},             {"restore", "id"},           {"overview", "host_id"},
      {"conversation", "id"},      {"resource.get", "id"},       {"draft.get", "host_id"},
  };
  for (const auto& [action, member] : actions) {
    for (const auto& id : bad_ids) {
      if (action == "overview" && id.is_null()) continue;  // no host named
      // All three identifiers start out valid and only the named one is spoiled, so the refusal
      // can only come from that member. `upload` and `command` also lack their files and command
      // here, which shows that the identifier is checked before the rest.
      json::Object value{{"host_id", kHost}, {"id", kConversation}, {"conversation_id", kConversation}};
      value[member] = id;
      EXPECT_EQ(call(desktop, action, value), failed("remote_identifier_invalid"))
          << action << " " << json::to_string(id);
    }
  }
  // A selection takes a host and a conversation together; the host alone is refused just like a
  // malformed identifier.
  EXPECT_EQ(call(desktop, "overview.watch", json::Object{{"selected", json::Array{kHost}}}),
            failed("remote_identifier_invalid"));
  // Walks the whole log instead of asserting that it is empty, and ADD_FAILURE does not stop the
  // loop, so every stray request is reported by method and path.
  for (const auto& sent : controller_requests(*relay_)) {
    // The host session that `status` restored talks to the relay meanwhile; the controller may not.
    if (sent.path.rfind("/remote/devices", 0) == 0 || sent.path == "/remote/session") continue;
    ADD_FAILURE() << sent.method << " " << sent.path;
  }
  // Checked apart from the request log: the refused watch actions must not have opened a socket
  // either.
  EXPECT_TRUE(relay_->watches().empty());

  std::string upper = kHost;
  // The cast is needed because std::toupper is undefined for negative values, which a plain char
  // may hold. Digits and hyphens come out unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Seeded under the upper-case id, so the expected reply and path are met only if the runtime
  // does not change the case.
  relay_->put_capabilities(upper, kCapabilities);
  relay_->clear_log();
  EXPECT_EQ(call(desktop, "capabilities", json::Object{{"host_id", upper}}), json::to_string(kCapabilities));
  const auto sent = relay_->requests(RelayRoute::capabilities);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/remote/hosts/" + upper + "/capabilities");
}

// Builds the whole content in memory before writing and replaces any file already at the path. A
// size of 0 still creates the file.
void write_file(const std::filesystem::path& path, std::size_t bytes, char fill = 'x') {
  std::ofstream out(path, std::ios::binary);
  out << std::string(bytes, fill);
}

// The upload limits: 1 byte and 10 MiB pass with their records in order; 0 bytes, 10 MiB + 1, 21
// files and a batch over 50 MiB are refused, a device file and a FIFO at once.
TEST_F(RemoteControlE2E, UploadChecksEachFileBeforeItIsSent) {
  auto app = linked(dir_.path());
  auto& desktop = app->desktop;
  TempDir files;
  const auto one = files.path() / "one.txt";
  const auto big = files.path() / "big.bin";
  write_file(one, 1, 'a');
  write_file(big, 10485760);
  // The directory has to exist for the path "sub/../one.txt" to resolve, because the system looks
  // up each component in turn.
  std::filesystem::create_directory(files.path() / "sub");
  const auto upload = [&](json::Array list) {
    return call(desktop, "upload", json::Object{{"host_id", kHost}, {"files", std::move(list)}});
  };
  // With no mime given the member is left out, not sent as null. The runtime then records a null
  // mime, as the check on big.bin expects.
  const auto file = [](const std::filesystem::path& path, json::Value mime = nullptr) {
    json::Object out{{"path", path.string()}};
    if (!mime.is_null()) out["mime"] = std::move(mime);
    return json::Value(std::move(out));
  };

  const auto staged =
      parse(upload(json::Array{file(one, "text/plain"), file(big), file(files.path() / "sub" / ".." / "one.txt")}));
  ASSERT_TRUE(staged.is_object()) << json::to_string(staged) << app->session.program().stderr_text();
  const auto& ids = staged.at("ids").as_array();
  const auto attachments = relay_->attachments();
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_EQ(attachments.size(), 3u);
  // The file holds the single byte 'a', so the digest is the SHA-256 of "a". The comparison is on
  // the full text and therefore fixes the order of the members too.
  EXPECT_EQ(
      json::to_string(attachments[0].record),
      R"({"host_id":")" + kHost +
          R"(","name":"one.txt","size":1,"sha256":"ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb",)"
          R"("mime":"text/plain"})");
  EXPECT_EQ(text_of(attachments[1].record.at("name")), "big.bin");
  EXPECT_EQ(attachments[1].record.at("size").to_number<std::int64_t>(), 10485760);
  EXPECT_TRUE(attachments[1].record.at("mime").is_null());
  // If the content had never arrived, value_or("") would give size 0 and the check would fail
  // instead of reading an empty optional.
  EXPECT_EQ(attachments[1].content.value_or("").size(), 10485760u);
  // The name is the last component of the path, so "sub/../one.txt" is recorded as one.txt with
  // nothing of the directories in it.
  EXPECT_EQ(text_of(attachments[2].record.at("name")), "one.txt");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(text_of(ids[i]), attachments[i].id);
  // No files is a valid request with an empty answer and does not count as breaking a limit.
  EXPECT_EQ(upload(json::Array{}), R"({"ids":[]})");

  const auto empty = files.path() / "empty";
  const auto over = files.path() / "over.bin";
  write_file(empty, 0);
  write_file(over, 10485761);
  const auto fifo = files.path() / "fifo";
  // Nobody opens this FIFO for writing, so an ordinary blocking open for reading would wait for
  // ever. The upload has to recognise the file type without waiting on it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  json::Array many;
  // The same one-byte file 21 times: entries are counted, not distinct files, and with only 21
  // bytes in total no size limit can be the cause of the refusal.
  for (int i = 0; i < 21; ++i) many.push_back(file(one));
  const std::string limit = failed("remote_attachment_limit");
  // Taken before the refusals, so that the check after them proves that none of the refused lists
  // left an attachment, not even the one whose first 20 entries were acceptable.
  const std::size_t before = relay_->attachments().size();
  EXPECT_EQ(upload(json::Array{file(empty)}), limit);
  EXPECT_EQ(upload(json::Array{file(over)}), limit);
  EXPECT_EQ(upload(many), limit);
  // /dev/zero never ends, so reading it to find its size would not return.
  EXPECT_EQ(upload(json::Array{file("/dev/zero")}), limit);
  EXPECT_EQ(upload(json::Array{file(fifo)}), limit);
  EXPECT_EQ(upload(json::Array{file(files.path())}), limit);
  // A `files` that is no array gives the same limit code, not the common text for bad params.
  EXPECT_EQ(call(desktop, "upload", json::Object{{"host_id", kHost}, {"files", "x"}}), limit);
  EXPECT_EQ(relay_->attachments().size(), before);
  const std::string missing = upload(json::Array{file(files.path() / "missing")});
  // A missing file is reported with the system's own message instead of the limit code, so a wrong
  // path can be told from a file of the wrong size.
  EXPECT_NE(missing.find("No such file"), std::string::npos) << missing;

  // An attachment id the relay gives must be an identifier before it goes into the next path.
  relay_->clear_log();
  // An upload takes two requests, one for the record and one that sends the content under the id
  // returned. Scripting the first reply puts a hostile-looking path into that id; the second
  // request must not go out, neither to the content route nor to some unknown one.
  relay_->script(RelayRoute::attachment, RelayReply::json(200, R"({"id":"../../devices/x"})"));
  EXPECT_EQ(upload(json::Array{file(one)}), failed("remote_identifier_invalid"));
  EXPECT_EQ(relay_->count(RelayRoute::attachment_content), 0u);
  EXPECT_EQ(relay_->count(RelayRoute::other), 0u);

  // Five files of 10000000 bytes stage; the sixth takes the batch over 50 MiB and is refused.
  const auto ten = files.path() / "ten.bin";
  // Each file is under the 10485760 bytes allowed per file, so only the batch can be too large. 50
  // MiB is 52428800 bytes: five files make 50000000 and fit, six make 60000000 and do not.
  write_file(ten, 10000000);
  json::Array six;
  for (int i = 0; i < 6; ++i) six.push_back(file(ten));
  EXPECT_EQ(upload(std::move(six)), limit);
  // The five files that fitted stay at the relay although the action as a whole failed. The total
  // is thus checked as the files go out, whereas too many files are refused before the first is
  // sent.
  EXPECT_EQ(relay_->attachments().size(), before + 5);
}

// Drafts of this device and of another host: the state kept by a save without one, the limits,
// moves, the import, and local drafts found again after a hard kill.
TEST_F(RemoteControlE2E, DraftsAreKeptByScopeAndKey) {
  // Fixed for the whole test, so that the runtime started after the kill is the same device and
  // finds the same remote drafts.
  const auto identity = kovra::testing::RelayIdentity::generate();
  {
    auto app = linked(dir_.path(), identity);
    auto& desktop = app->desktop;
    const auto local = [](json::Object more) {
      more["host_id"] = "local";
      return json::Value(std::move(more));
    };
    // A draft never saved reads as empty text with no state member. Once saved without a state it
    // carries "state":null, so the two cases can be told apart.
    EXPECT_EQ(call(desktop, "draft.get", local({{"id", "d1"}})), R"({"text":""})");
    EXPECT_EQ(call(desktop, "draft.save", local({{"id", "d1"}, {"text", "hi"}, {"state", parse(R"({"a":1})")}})),
              R"({"text":"hi","state":{"a":1}})");
    EXPECT_EQ(call(desktop, "draft.save", local({{"id", "d1"}, {"text", "hi again"}})),
              R"({"text":"hi again","state":{"a":1}})");
    // A null state counts as none given: the {"a":1} saved earlier stays and is not erased.
    EXPECT_EQ(call(desktop, "draft.save", local({{"id", "d1"}, {"text", "x"}, {"state", nullptr}})),
              R"({"text":"x","state":{"a":1}})");
    // One character over the limit of 30000. The read that follows shows that the refused save did
    // not touch the stored draft.
    EXPECT_EQ(call(desktop, "draft.save", local({{"id", "d1"}, {"text", std::string(30001, 'y')}})),
              failed("remote_draft_too_large"));
    EXPECT_EQ(call(desktop, "draft.get", local({{"id", "d1"}})), R"({"text":"x","state":{"a":1}})");
    std::string wide;
    // 30000 letters of two bytes each make 60000 bytes. The save succeeds, so the limit counts
    // characters and not bytes.
    for (int i = 0; i < 30000; ++i) wide += "é";
    const std::string saved = R"({"text":")" + wide + R"(","state":null})";
    EXPECT_EQ(call(desktop, "draft.save", local({{"text", wide}})), saved);
    // Saved with no id and read with an empty one: both name the same row.
    EXPECT_EQ(call(desktop, "draft.get", local({{"id", ""}})), saved);

    // A move writes the request's text and state under the target and removes the old row.
    EXPECT_EQ(call(desktop, "draft.move", local({{"target_id", "not-an-id"}, {"text", "m"}})),
              failed("remote_identifier_invalid"));
    // The source is the draft with no id, holding the long text. The target gets the "m" of the
    // request and not that text, and the source then reads as empty.
    EXPECT_EQ(call(desktop, "draft.move", local({{"target_id", kConversation}, {"text", "m"}})),
              R"({"text":"m","state":null})");
    EXPECT_EQ(call(desktop, "draft.get", local({})), R"({"text":""})");
    EXPECT_EQ(call(desktop, "draft.get", local({{"id", kConversation}})), R"({"text":"m","state":null})");

    // Another host's drafts are apart from this device's.
    const json::Object remote{{"host_id", kHost}, {"id", "d1"}, {"text", "there"}};
    // The same id d1 as the local draft, so a key that left out the host would overwrite it.
    EXPECT_EQ(call(desktop, "draft.save", remote), R"({"text":"there","state":null})");
    EXPECT_EQ(call(desktop, "draft.get", json::Object{{"host_id", kHost}, {"id", "d1"}}),
              R"({"text":"there","state":null})");
    EXPECT_EQ(call(desktop, "draft.get", local({{"id", "d1"}})), R"({"text":"x","state":{"a":1}})");
    // A move onto its own id rewrites the row and deletes nothing.
    EXPECT_EQ(call(desktop, "draft.move", json::Object{{"host_id", kHost}, {"id", kConversation},
                                                        {"target_id", kConversation}, {"text", "same"}}),
              R"({"text":"same","state":null})");
    EXPECT_EQ(call(desktop, "draft.get", json::Object{{"host_id", kHost}, {"id", kConversation}}),
              R"({"text":"same","state":null})");

    // Another account (another base) sees none of these remote drafts.
    auto other = link_params(*relay_, identity);
    // Only the base differs; relay and identity stay the same. After linking back to the first
    // base the draft is there again, so changing the account hides remote drafts and does not
    // delete them.
    other["base"] = relay_->endpoint() + "other-account";
    EXPECT_EQ(outcome(desktop.call("remote.link", other)), R"({"linked":true})");
    EXPECT_EQ(call(desktop, "draft.get", json::Object{{"host_id", kHost}, {"id", "d1"}}), R"({"text":""})");
    EXPECT_EQ(outcome(desktop.call("remote.link", link_params(*relay_, identity))), R"({"linked":true})");
    EXPECT_EQ(call(desktop, "draft.get", json::Object{{"host_id", kHost}, {"id", "d1"}}),
              R"({"text":"there","state":null})");

    const auto imported = [&](std::string_view params) {
      return outcome(desktop.call("remote.drafts.import", parse(params)));
    };
    // A local key is used from the part after "local:", so vault/local:d2 becomes d2. "plain" has
    // no such part and "ends-local:" has nothing after it, so neither gives an id. d1 already has
    // a draft, which an import does not replace. That leaves k1 and d2, hence the count of 2, and
    // 0 when the same import is repeated.
    const std::string drafts =
        R"({"remote":{"k1":{"text":"r"}},"local":{"vault/local:d2":{"text":"l"},"plain":{},"ends-local:":{},)"
        R"("local:d1":{"text":"never over"}}})";
    EXPECT_EQ(imported(drafts), R"({"imported":2})");
    EXPECT_EQ(imported(drafts), R"({"imported":0})");
    // Both groups are required; leaving out "local" makes the params bad instead of importing
    // nothing.
    EXPECT_NE(imported(R"({"remote":{}})").find(kParamsText), std::string::npos);
    // An imported draft keeps the form it came in, with no "state":null added as a save would do.
    EXPECT_EQ(call(desktop, "draft.get", local({{"id", "d2"}})), R"({"text":"l"})");
    EXPECT_EQ(call(desktop, "draft.get", local({{"id", "d1"}})), R"({"text":"x","state":{"a":1}})");
    // The process gets no chance to write anything on its way out, so whatever was answered as
    // saved must already be on disk.
    app->session.program().kill();  // SIGKILL
  }
  auto app = linked(dir_.path(), identity);
  EXPECT_EQ(call(app->desktop, "draft.get", json::Object{{"host_id", "local"}, {"id", "d1"}}),
            R"({"text":"x","state":{"a":1}})");
  EXPECT_EQ(call(app->desktop, "draft.get", json::Object{{"host_id", kHost}, {"id", "d1"}}),
            R"({"text":"there","state":null})");
}

// Reads fall back to the cache only when the relay fails on its side: the device list answered
// from it has every device offline and still names this device; a client error empties it.
TEST_F(RemoteControlE2E, DevicesFallBackToTheCacheMarkedOffline) {
  auto app = linked(dir_.path());
  auto& desktop = app->desktop;
  const std::string own = desktop.identity()->id;
  // Set to online first, so that the false expected from the cached list is a change made by the
  // fallback and not simply the value last stored.
  relay_->update_device(own, [](RelayDevice& device) { device.online = true; });
  const auto live = parse(call(desktop, "devices"));
  ASSERT_TRUE(live.is_object());
  EXPECT_EQ(text_of(live.at("own_id")), own);
  relay_->script(RelayRoute::list_devices, RelayReply::code(503, "remote_busy"));
  const auto kept = parse(call(desktop, "devices"));
  ASSERT_TRUE(kept.is_object());
  EXPECT_EQ(text_of(kept.at("own_id")), own);
  // Without this an empty list would pass the loop below without checking anything.
  ASSERT_FALSE(kept.at("devices").as_array().empty());
  for (const auto& device : kept.at("devices").as_array()) EXPECT_EQ(device.at("online"), false);
  // The first 503 was answered from the cache. This 404 is passed on and clears it, so the same
  // 503 afterwards has nothing to fall back on and reaches the caller.
  relay_->script(RelayRoute::list_devices, RelayReply::code(404, "remote_not_found"));
  EXPECT_EQ(call(desktop, "devices"), failed("remote_not_found"));
  relay_->script(RelayRoute::list_devices, RelayReply::code(503, "remote_busy"));
  EXPECT_EQ(call(desktop, "devices"), failed("remote_busy"));
}

// Two `resource.get` requests in flight for one resource make one transfer and get one reply.
TEST_F(RemoteControlE2E, ConcurrentResourceRequestsShareOneTransfer) {
  auto app = linked(dir_.path());
  relay_->set_device_features(json::Array{json::Value("agents.v1"), json::Value("resources.v1")});
  const std::string content = "the resource's bytes";
  kovra::testing::RelayResource resource;
  resource.host_id = kHost;
  resource.conversation_id = kConversation;
  resource.id = kCommand;
  // Size and digest are computed from the content itself, so the record always agrees with the
  // bytes the relay serves.
  resource.record = json::Object{{"id", kCommand},
                                 {"conversation_id", kConversation},
                                 {"message_id", kController},
                                 {"version", 1},
                                 {"name", "photo.jpg"},
                                 {"mime", "image/jpeg"},
                                 {"size", static_cast<std::int64_t>(content.size())},
                                 {"sha256", kovra::sha256_hex(content)},
                                 {"width", nullptr},
                                 {"height", nullptr}};
  resource.content = content;
  relay_->put_resource(resource);
  auto slow = RelayReply::json(200, content);
  slow.content_type = "application/octet-stream";
  // Holds the first transfer open long enough for the second request to arrive while it is still
  // running.
  slow.delay = 500ms;
  relay_->script(RelayRoute::resource_content, slow);
  const json::Object value{{"host_id", kHost}, {"conversation_id", kConversation}, {"id", kCommand}};
  auto& program = app->session.program();
  // Written straight to the program, because RemoteDesktop::call returns the reply and so would
  // finish the first request before the second was sent.
  ASSERT_TRUE(program.send(request("r1", "remote.control", control("resource.get", value))));
  ASSERT_TRUE(program.send(request("r2", "remote.control", control("resource.get", value))));
  std::map<std::string, std::string> replies;
  app->desktop.read_until([&](const json::Value& line) {
    const auto* id = json::member(line, "id");
    // A line with both an id and a method is a request from the runtime, not a reply, and must not
    // be counted.
    if (id != nullptr && id->is_string() && json::member(line, "method") == nullptr) {
      const auto* result = json::member(line, "result");
      // Filed by id, so the replies may come in either order. An error is kept as the whole line,
      // which includes the request's own id, so two failures do not compare as equal.
      replies[text_of(*id)] = result != nullptr ? json::to_string(*result) : json::to_string(line);
    }
    return replies.size() == 2;
  });
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies["r1"], replies["r2"]);
  EXPECT_NE(replies["r1"].find(R"("resource":)"), std::string::npos) << replies["r1"];
  // One of each step shows that the second request joined the first from the start and did not
  // merely reuse the content.
  EXPECT_EQ(relay_->count(RelayRoute::resource_prepare), 1u);
  EXPECT_EQ(relay_->count(RelayRoute::resource_status), 1u);
  EXPECT_EQ(relay_->count(RelayRoute::resource_content), 1u);
}

// The watch actions: `after` is an integer within 64 bits or else 0; each start replaces the
// socket before it; the overview watch sends the selection and the cursors it was given (cursors
// that are no object become {}); a selection of one identifier leaves the running watch alone.
TEST_F(RemoteControlE2E, WatchActionsReplaceTheWatchWithTheirHello) {
  auto app = linked(dir_.path());
  auto& desktop = app->desktop;
  RelayDevice host;
  host.id = kHost;
  host.name = "host";
  relay_->put_device(host);
  // 1.5 and "7" are no integers, and 18446744073709551615 is one but does not fit a signed 64-bit
  // value, so all three become 0. The null row leaves the member out, as the loop skips it.
  const std::pair<json::Value, std::string> afters[] = {
      {json::Value(5), "5"},          {json::Value(-3), "-3"}, {json::Value(1.5), "0"},
      {json::Value("7"), "0"},        {json::Value(nullptr), "0"},
      {json::Value(std::uint64_t{18446744073709551615u}), "0"},
  };
  for (const auto& [after, sent] : afters) {
    // Taken before the call, so that wait_watch waits for a socket opened after it and does not
    // return an earlier one.
    const std::size_t known = relay_->watches().size();
    json::Object value{{"host_id", kHost}};
    if (!after.is_null()) value["after"] = after;
    EXPECT_EQ(call(desktop, "watch", value), R"({"watching":true})");
    const auto watch = relay_->wait_watch(known, 20s);
    ASSERT_TRUE(watch) << sent;
    EXPECT_EQ(watch->role, "controller");
    const auto hello = parse(watch->hello);
    EXPECT_EQ(json::to_string(hello.at("after")), sent) << watch->hello;
    if (known > 0) {
      // Once a new watch is up, the one before it, at index known - 1, must close. Otherwise every
      // change of watch would leave a socket behind.
      EXPECT_TRUE(relay_->wait_closed(relay_->watches()[known - 1].socket, 20s));
    }
  }
  const std::size_t known = relay_->watches().size();
  const json::Array selected{kHost, kConversation};
  EXPECT_NE(call(desktop, "overview.watch", json::Object{{"selected", selected}, {"cursors", "x"}})
                .find(R"("watching":true)"),
            std::string::npos);
  const auto watch = relay_->wait_watch(known, 20s);
  ASSERT_TRUE(watch);
  EXPECT_EQ(watch->role, "overview");
  EXPECT_EQ(watch->target, "/overview/ws");
  const auto hello = parse(watch->hello);
  EXPECT_EQ(json::to_string(hello.at("selected")), json::to_string(selected));
  EXPECT_EQ(json::to_string(hello.at("cursors")), "{}");
  EXPECT_EQ(call(desktop, "overview.watch", json::Object{{"selected", json::Array{kHost}}}),
            failed("remote_identifier_invalid"));
  // The result is expected to be false: for one second the socket stays open, so the refused
  // selection was checked before the running watch was touched.
  EXPECT_FALSE(relay_->wait_closed(watch->socket, 1s));
  EXPECT_EQ(call(desktop, "unwatch"), "{}");
  // `unwatch` names no watch, and it ends an overview watch just as it ends that of a single host.
  EXPECT_TRUE(relay_->wait_closed(watch->socket, 20s));
}

// Remote drafts need a link even to be read; a runtime without one answers "remote_unavailable".
TEST_F(RemoteControlE2E, RemoteDraftsNeedTheLink) {
  // Made directly and not through linked(), because the test needs a runtime that has started but
  // has no relay account.
  RelayApp app(*relay_, provider_, dir_.path());
  ASSERT_TRUE(app.session.ready());
  EXPECT_EQ(call(app.desktop, "draft.get", json::Object{{"host_id", kHost}}),
            failed("remote_unavailable"));
  // Local drafts do not depend on an account, so the same action works here with another host_id.
  EXPECT_EQ(call(app.desktop, "draft.get", json::Object{{"host_id", "local"}}), R"({"text":""})");
  EXPECT_EQ(call(app.desktop, "preferences"), failed("remote_unavailable"));
}

// `remote.host.close` forgets the remote account (its drafts, the preferences, the cache) and keeps
// local drafts; every later action, `status` included, is refused, bad params still first.
TEST_F(RemoteControlE2E, CloseForgetsTheRemoteAccountForGood) {
  const auto identity = kovra::testing::RelayIdentity::generate();
  {
    auto app = linked(dir_.path(), identity);
    auto& desktop = app->desktop;
    EXPECT_EQ(call(desktop, "draft.save", json::Object{{"host_id", "local"}, {"id", "d1"}, {"text", "mine"}}),
              R"({"text":"mine","state":null})");
    EXPECT_EQ(call(desktop, "draft.save", json::Object{{"host_id", kHost}, {"id", "d1"}, {"text", "theirs"}}),
              R"({"text":"theirs","state":null})");
    // A value other than the default is stored and the device list is read once, so that each
    // thing the close must forget exists beforehand and its loss can be seen later.
    EXPECT_EQ(call(desktop, "preferences", json::Object{{"last_host", kHost}}), R"({"last_host":")" + kHost + R"("})");
    EXPECT_EQ(call(desktop, "devices").rfind("error", 0), std::string::npos);
    EXPECT_EQ(outcome(desktop.call("remote.host.close", json::Object{})), "{}");
    for (const char* name : kActions) {
      // Every action is called with an empty value, which many would otherwise refuse for a
      // missing identifier. Getting this code from all of them shows that the closed account is
      // checked before the value's contents.
      EXPECT_EQ(call(desktop, name), failed("remote_profile_changed")) << name;
    }
    EXPECT_NE(outcome(desktop.call("remote.control", json::Object{{"action", "nope"}})).find(kParamsText),
              std::string::npos);
    // Nor can this device lend its tools to the account any more.
    const json::Object grant{{"version", 3}, {"revision", 1}, {"mode", "supervised"}, {"origins", json::Array{}},
                             {"desktop", false}, {"mcp_tools", json::Array{}}};
    EXPECT_EQ(outcome(desktop.call("remote.host.tools", json::Object{{"permissions", grant}})),
              failed("remote_profile_changed"));
    relay_->clear_log();
    // Killed straight after the close, so the forgetting must already be on disk and cannot be
    // left to an orderly exit.
    app->session.program().kill();
  }
  // Linked again with the same identity to the same relay, so a remote draft that had only been
  // hidden would come back here.
  auto app = linked(dir_.path(), identity);
  auto& desktop = app->desktop;
  EXPECT_EQ(call(desktop, "draft.get", json::Object{{"host_id", "local"}, {"id", "d1"}}),
            R"({"text":"mine","state":null})");
  EXPECT_EQ(call(desktop, "draft.get", json::Object{{"host_id", kHost}, {"id", "d1"}}), R"({"text":""})");
  EXPECT_EQ(call(desktop, "preferences"), R"({"last_host":"local"})");
  // The cached device list went with the close: with the relay failing there is nothing to answer.
  relay_->script(RelayRoute::list_devices, RelayReply::code(503, "remote_busy"));
  // Only the start is compared: any error will do, while a list kept in the cache would have been
  // returned as a success.
  EXPECT_EQ(call(desktop, "devices").rfind("error", 0), 0u);
}

}  // namespace
}  // namespace kovra::e2e::remote_control
