// This device's link to the account's relay over stdio, against the loopback test relay: the link
// checks, the bring-up order and its signatures, relay refusals in the status, the first status,
// disabling with the relay taking or refusing the change, restoring after a restart, detaching, a
// second answer to one host call, and a log that holds none of the link's secrets.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/relay_suite.hpp"
#include "e2e/remote_desktop.hpp"

namespace kovra::e2e::remote_link {
namespace {

using namespace std::chrono_literals;
using kovra::testing::FakeProvider;
using kovra::testing::RelayIdentity;
using kovra::testing::RelayReply;
using kovra::testing::RelayRoute;
using kovra::testing::TestRelay;

// Compared as whole text, so a member that is added, renamed or moved fails the tests that use it.
// It is the reply to the first status after linking, given before the socket is up, hence
// connected is false.
const std::string kFirstStatus =
    R"({"enabled":false,"connected":false,"error":null,)"
    R"("sync":{"acknowledged_sequence":0,"pending_ack":false,"reading_outbox":false},"configuration":{}})";

// The relay is shared by the tests of the suite, while each test has its own provider and
// directory. Sockets of earlier tests may still be listed in the relay, so tests note their number
// first and wait for the next one.
class RemoteLinkE2E : public RelaySuite {
 protected:
  // Several tests expect no request at all or an exact number, which holds only if the log starts
  // empty and no scripted reply is left over.
  void SetUp() override {
    ASSERT_TRUE(relay_->ready());
    relay_->clear_scripts();
    relay_->clear_log();
  }

  using Desktop = RelayApp;

  // Starts the runtime but does not link it, so a test can decide what happens first. It returns a
  // value, which rules out the fatal ASSERT here.
  std::unique_ptr<Desktop> start(const std::filesystem::path& data) {
    auto started = std::make_unique<Desktop>(*relay_, provider_, data);
    EXPECT_TRUE(started->session.ready()) << started->session.program().stderr_text();
    return started;
  }

  // Asks for the status until `done` holds for it (at most `patience`); the last one asked.
  static json::Object status_until(RemoteDesktop& desktop, const std::function<bool(const json::Object&)>& done,
                                   std::chrono::milliseconds patience = 15s) {
    // Asks every 100 ms. The namespace is needed because this member hides the free function of
    // the same name. Running out of time is not reported here: the last status is returned as it
    // is, so callers check the member they waited for once more.
    return e2e::status_until(desktop, done, patience, 100ms);
  }

  FakeProvider provider_;
  TempDir dir_;
};


// All cases go to one runtime, one after another, so this also shows that a refused link does not
// keep a later one from being accepted and that linking can be repeated.
TEST_F(RemoteLinkE2E, LinkChecksInTheirOrder) {
  auto app = start(dir_.path());
  const auto identity = RelayIdentity::generate();
  const auto v2 = RelayIdentity::generate(true);
  const std::string port = std::to_string(relay_->http_port());
  const std::string invalid = "error RUNTIME_ERROR: remote_link_invalid";
  struct Case {
    std::string name;
    std::function<void(json::Object&)> change;
    std::string expected;
  };
  // These helpers build a change now that is applied later in the loop, so the values are captured
  // by copy.
  auto endpoint = [](std::string text) { return [text](json::Object& p) { p["endpoint"] = text; }; };
  auto socket = [](std::string text) { return [text](json::Object& p) { p["socket_url"] = text; }; };
  auto identity_member = [](std::string name, json::Value value) {
    return [name, value](json::Object& p) { p["identity"].as_object()[name] = value; };
  };
  // Strips the trailing equals signs of the Base64 text. The key's bytes are the same, so the
  // refusal expected for it concerns the written form.
  std::string unpadded = identity.public_key;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  const std::vector<Case> cases = {
      {"as given", [](json::Object&) {}, R"({"linked":true})"},
      {"localhost endpoint", endpoint("http://localhost:" + port + "/"), invalid},
      {"https endpoint", endpoint("https://127.0.0.1:" + port + "/"), invalid},
      {"no port", endpoint("http://127.0.0.1/"), invalid},
      {"default port", endpoint("http://127.0.0.1:80/"), invalid},
      {"a path", endpoint("http://127.0.0.1:" + port + "/api"), invalid},
      {"upper-case scheme, no slash", endpoint("HTTP://127.0.0.1:" + port), R"({"linked":true})"},
      {"a query after the path", endpoint("http://127.0.0.1:" + port + "/?q=1"), R"({"linked":true})"},
      {"not a URL", endpoint("127.0.0.1"), "error RUNTIME_ERROR: relative URL without a base"},
      {"plain socket elsewhere", socket("ws://127.0.0.2/"), invalid},
      {"socket over http", socket("http://127.0.0.1:9/"), invalid},
      {"plain socket to localhost", socket("ws://localhost:9/x"), R"({"linked":true})"},
      {"tls socket anywhere", socket("wss://relay.example:8443/any"), R"({"linked":true})"},
      {"a version 2 key", [&](json::Object& p) { p["identity"] = v2.to_json(); }, R"({"linked":true})"},
      {"public key without its padding", identity_member("public_key", json::Value(unpadded)),
       "error RUNTIME_ERROR: remote_identity_invalid"},
      {"another key's public half", identity_member("public_key", json::Value(v2.public_key)),
       "error RUNTIME_ERROR: remote_identity_invalid"},
      {"a 32-digit id", identity_member("id", json::Value(std::string(32, 'a'))),
       "error RUNTIME_ERROR: remote_identifier_invalid"},
      {"an id of hyphens", identity_member("id", json::Value(std::string(36, '-'))), R"({"linked":true})"},
      {"bad endpoint and bad id",
       [&](json::Object& p) {
         // Both members are wrong here, and the expected error is the endpoint's, which shows that
         // the endpoint is checked before the identity.
         p["endpoint"] = "http://localhost:" + port + "/";
         p["identity"].as_object()["id"] = "x";
       },
       invalid},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one case's change does not carry over into the next.
    auto params = link_params(*relay_, identity);
    c.change(params);
    EXPECT_EQ(outcome(app->desktop.call("remote.link", params)), c.expected) << c.name;
  }
  // Nothing of it reached the relay.
  EXPECT_TRUE(relay_->requests().empty());
}

// Linking alone sends nothing; the first status call sets the session going. The relay's log is
// then read as one sequence of requests and frames.
TEST_F(RemoteLinkE2E, BringUpRegistersSignsAndConnects) {
  auto app = start(dir_.path());
  // Taken before linking, so that wait_socket returns the socket of this runtime and not one that
  // was there already.
  const auto known = relay_->sockets().size();
  ASSERT_EQ(outcome(app->desktop.link(*relay_)), R"({"linked":true})");
  const auto& identity = *app->desktop.identity();
  EXPECT_EQ(outcome(app->desktop.call("remote.host.status", json::Object{})), kFirstStatus);
  const auto socket = relay_->wait_socket(known);
  ASSERT_TRUE(socket);
  // The first status was answered before the connection was up, so it has to be asked again until
  // it changes.
  const auto connected = status_until(app->desktop, [](const json::Object& s) { return s.at("connected") == true; });
  EXPECT_EQ(connected.at("connected"), json::Value(true)) << json::to_string(connected);

  std::vector<std::string> order;
  std::set<std::string> nonces;
  std::size_t signed_requests = 0;
  for (const auto& entry : relay_->log()) {
    if (entry.request) {
      const auto& request = *entry.request;
      // An empty refusal means that the relay accepted the request, its signature included where
      // there is one.
      EXPECT_EQ(request.refusal, "") << request.method << " " << request.path;
      std::string step = std::string(kovra::testing::route_name(request.route));
      // For these two the body is part of the step, so that the feature announced and the role
      // asked for are pinned as well.
      if (request.route == RelayRoute::patch_features || request.route == RelayRoute::session) {
        step += " " + request.body;
      }
      order.push_back(step + (request.is_signed ? " (signed)" : ""));
      if (request.is_signed) {
        ++signed_requests;
        // A request without the header adds an empty text. Two of those, or a nonce used twice,
        // would leave the set smaller than the number of signed requests.
        nonces.insert(request.header("X-Remote-Nonce").value_or(""));
      }
    } else if (entry.frame && entry.frame->kind == kovra::testing::RelayFrame::Kind::from_runtime && order.size() < 7) {
      // Only the first 11 characters are kept, which is the text up to the opening quote of the
      // ticket's value. The ticket itself differs on each run and could not be compared.
      order.push_back(entry.frame->text.substr(0, 11));
    }
  }
  // Registration comes first and is unsigned; the three requests after it are signed. The ticket
  // is the first thing sent on the socket.
  const std::vector<std::string> expected = {
      "POST /challenges",
      "POST /devices",
      "GET /devices (signed)",
      R"(PATCH /devices/{id}/features {"submission_ingress":1} (signed))",
      R"(POST /session {"role":"executor","host_id":")" + identity.id + R"("} (signed))",
      R"({"ticket":")",
  };
  // Later entries are ignored, but there must be at least this many, or the range built on the
  // next line would run past the end.
  ASSERT_GE(order.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + expected.size()), expected);
  EXPECT_EQ(nonces.size(), signed_requests);

  // The log keeps none of the link's secrets: the bearer token, the key, the ticket, the signatures.
  std::vector<std::string> secrets = {relay_->token(), identity.private_key, "X-Remote"};
  for (const auto& frame : relay_->frames_from_runtime(*socket)) {
    if (frame.is_object() && frame.as_object().contains("ticket")) secrets.push_back(text_of(frame.at("ticket")));
  }
  for (const auto& request : relay_->requests()) {
    if (auto signature = request.header("X-Remote-Signature")) secrets.push_back(*signature);
  }
  // Ends the runtime before its log is read, so that lines written while it shuts down are covered
  // too.
  app.reset();
  std::stringstream log;
  for (const auto& file : {"runtime.log", "runtime.log.1", "runtime.log.2"}) {
    std::ifstream in(dir_.path() / "logs" / file);
    log << in.rdbuf();
  }
  // Without this, a missing or empty log would pass the search for secrets with nothing to search.
  ASSERT_FALSE(log.str().empty());
  for (const auto& secret : secrets) EXPECT_EQ(log.str().find(secret), std::string::npos) << secret;
}

TEST_F(RemoteLinkE2E, RelayRefusalsReachTheStatus) {
  struct Case {
    std::string name;
    RelayReply reply;
    std::string error;
  };
  // Only a code given by the relay in its own form reaches the status unchanged. Any other
  // failure, here an error page and a redirect, becomes remote_service_error.
  const std::vector<Case> cases = {
      {"the relay's own code", RelayReply::code(404, "remote_device_unavailable"), "remote_device_unavailable"},
      {"an HTML error page", RelayReply::html_500(), "remote_service_error"},
      {"a redirect, not followed", RelayReply::redirect(), "remote_service_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay_->clear_scripts();
    // Scripted for every request and not for one, so an attempt that is repeated meets the same
    // refusal and the error does not vanish before it is read.
    relay_->script(RelayRoute::list_devices, c.reply, kovra::testing::kAlways);
    TempDir data;
    // Each case has its own runtime and directory, so the error seen cannot be left from the case
    // before.
    auto app = start(data.path());
    ASSERT_EQ(outcome(app->desktop.link(*relay_)), R"({"linked":true})");
    const auto status = status_until(app->desktop, [](const json::Object& s) { return !s.at("error").is_null(); });
    EXPECT_EQ(json::to_string(status.at("error")), "\"" + c.error + "\"");
    EXPECT_EQ(status.at("connected"), json::Value(false));
  }
  relay_->clear_scripts();
}

TEST_F(RemoteLinkE2E, DisableTellsTheAppFirstThenTheRelay) {
  auto app = start(dir_.path());
  const auto known = relay_->sockets().size();
  ASSERT_EQ(outcome(app->desktop.link(*relay_)), R"({"linked":true})");
  const std::string id = app->desktop.identity()->id;
  // Needed for more than its result: it starts the session that registers the device, without
  // which there would be no record to read below.
  EXPECT_EQ(outcome(app->desktop.call("remote.host.status", json::Object{})), kFirstStatus);
  ASSERT_TRUE(relay_->wait_socket(known));
  const auto before = relay_->device(id);
  ASSERT_TRUE(before);

  // The listing is held back a second: the app's line must be out while the relay still waits.
  json::Object record{{"id", id}, {"revision", before->revision}, {"host_enabled", true}};
  // The scripted list says that hosting is on, with the device's real revision. Disabling thus has
  // something to turn off, and the change it sends is accepted.
  relay_->script(RelayRoute::list_devices,
                 [&] {
                   auto held = RelayReply::json(200, json::to_string(json::Object{{"devices", json::Array{record}}}));
                   held.delay = 1000ms;
                   return held;
                 }());
  // The session has reported changes of its own by now. Counting them first makes the wait below
  // take only a new one.
  const auto changes = app->desktop.remote_changes().size();
  // Sent without waiting for the reply, since the change has to be seen while the request is still
  // under way.
  ASSERT_TRUE(app->session.program().send(request("disable-1", "remote.host.disable", json::Object{})));
  const auto changed = app->desktop.wait_remote_changed(changes);
  ASSERT_TRUE(changed);
  EXPECT_EQ(json::to_string(*changed), R"({"host_enabled":false})");
  // Still zero, as the runtime cannot know the revision to expect until the held list arrives.
  EXPECT_EQ(relay_->count(RelayRoute::patch_device), 0u);
  EXPECT_EQ(outcome(app->desktop.read_until([](const json::Value& line) {
    return line.as_object().contains("id") && line.at("id") == "disable-1";
  })),
            R"({"enabled":false,"server_confirmed":true})");
  const auto after = relay_->device(id);
  ASSERT_TRUE(after);
  ASSERT_FALSE(after->patches.empty());
  // Only the switch is sent: the record's capabilities are left out, and the revision is the one
  // from the list.
  EXPECT_EQ(after->patches.back(),
            R"({"expected_revision":)" + std::to_string(before->revision) + R"(,"host_enabled":false})");

  // A relay that refuses the listing: hosting is off here all the same, and the status says the
  // relay has not heard. The next session's listing hangs, so nothing replaces that word meanwhile.
  ASSERT_TRUE(relay_->wait_socket(known + 1));
  // Taken in order: the error answers the second disabling, the hang the session that follows it.
  relay_->script(RelayRoute::list_devices, RelayReply::html_500());
  relay_->script(RelayRoute::list_devices, RelayReply::hang());
  EXPECT_EQ(outcome(app->desktop.call("remote.host.disable", json::Object{})),
            R"({"enabled":false,"server_confirmed":false})");
  const auto status = app->desktop.call("remote.host.status", json::Object{});
  ASSERT_TRUE(status);
  EXPECT_EQ(json::to_string(status->at("result").at("error")), R"("remote_disable_pending_server")");
  // Being off does not depend on the relay; only server_confirmed and the error tell that it has
  // not been told.
  EXPECT_EQ(status->at("result").at("enabled"), json::Value(false));
  relay_->clear_scripts();
}

// The first runtime is killed right after its reply, so whatever the second one knows must have
// been stored by then.
TEST_F(RemoteLinkE2E, TheFirstStatusAfterARestartRestoresHosting) {
  {
    auto app = start(dir_.path());
    const json::Value on = json::Object{{"enabled", true}, {"configuration", json::Object{}}};
    ASSERT_EQ(outcome(app->desktop.call("remote.configure", on)), R"({"enabled":true,"configuration":{}})");
    app->session.program().kill();
  }
  // Not linked this time, which is why enabled can be true while connected stays false.
  auto app = start(dir_.path());
  const auto restored = app->desktop.call("remote.host.status", json::Object{});
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->at("result").at("enabled"), json::Value(true)) << outcome(restored);
  EXPECT_EQ(restored->at("result").at("connected"), json::Value(false));
  // Asking for the restore explicitly is still accepted after the status has already done it.
  EXPECT_EQ(outcome(app->desktop.call("remote.host.restore", json::Object{})), "{}");
}

// Detaches three times: before the device is registered, while it is registered, and after it has
// been removed. Only the second has anything to tell the relay.
TEST_F(RemoteLinkE2E, DetachSendsOneDeleteAndThenNothing) {
  auto app = start(dir_.path());
  ASSERT_EQ(outcome(app->desktop.link(*relay_)), R"({"linked":true})");
  const std::string id = app->desktop.identity()->id;
  // Never registered: nothing to tell the relay, and the key stays.
  EXPECT_EQ(outcome(app->desktop.call("remote.host.detach", json::Object{})), R"({"detached":true})");
  EXPECT_TRUE(relay_->requests().empty());

  // Disabling lets a session start again, which registers the kept key.
  const auto known = relay_->sockets().size();
  // The first 16 characters reach just to the end of the word false. Whether the relay confirmed
  // is left open, as the device is not registered at this point.
  EXPECT_EQ(outcome(app->desktop.call("remote.host.disable", json::Object{})).substr(0, 16), R"({"enabled":false)");
  ASSERT_TRUE(relay_->wait_socket(known));
  ASSERT_TRUE(relay_->device(id));
  // The session's own lines (ready, connected) are all out before the count.
  const auto up = status_until(app->desktop, [](const json::Object& s) { return s.at("connected") == true; });
  ASSERT_EQ(up.at("connected"), json::Value(true));
  // Gives late lines time to arrive, so that the number taken next is final.
  app->desktop.pump_for(300ms);
  const auto changes = app->desktop.remote_changes().size();

  EXPECT_EQ(outcome(app->desktop.call("remote.host.detach", json::Object{})), R"({"detached":true})");
  // The log has not been cleared since the test began, so this one request is the only delete of
  // both detaches so far.
  const auto deletes = relay_->requests(RelayRoute::delete_device);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, "/remote/devices/" + id);
  EXPECT_TRUE(deletes[0].is_signed);
  EXPECT_EQ(deletes[0].body, "");
  EXPECT_EQ(deletes[0].refusal, "");
  EXPECT_FALSE(relay_->device(id));

  // Counted after the delete, so the third detach must add no request of any kind, neither another
  // delete nor a new session.
  const auto requests = relay_->requests().size();
  EXPECT_EQ(outcome(app->desktop.call("remote.host.detach", json::Object{})), R"({"detached":true})");
  app->desktop.pump_for(300ms);
  EXPECT_EQ(relay_->requests().size(), requests);
  // The number was taken before the second detach, so neither that one nor the third may report a
  // change to the app.
  EXPECT_EQ(app->desktop.remote_changes().size(), changes);
  const auto status = app->desktop.call("remote.host.status", json::Object{});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->at("result").at("enabled"), json::Value(false));
  EXPECT_EQ(status->at("result").at("connected"), json::Value(false));
}

// The first answer fails the enabling. The second one, for the same nonce, would have let it go
// on, so hosting would come on if it were used.
TEST_F(RemoteLinkE2E, ASecondAnswerToOneHostCallChangesNothing) {
  auto app = start(dir_.path());
  ASSERT_EQ(outcome(app->desktop.link(*relay_)), R"({"linked":true})");
  app->desktop.answer("bootstrap", HostCallAnswer::fail("device_busy"));
  // A complete grant, so that the error comes from the host call and not from the check of the
  // parameters.
  const json::Object grant{{"version", 3},        {"revision", 1},       {"mode", "scoped"},
                           {"origins", json::Array{}}, {"desktop", false}, {"mcp_tools", json::Array{}},
                           {"workspace", dir_.path().string()}, {"shell", "sandbox"}, {"network", false}};
  EXPECT_EQ(outcome(app->desktop.call("remote.host.enable", json::Object{{"grant", grant}})),
            "error RUNTIME_ERROR: device_busy");
  const auto calls = app->desktop.host_calls_of("bootstrap");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(json::to_string(calls[0].params), "{}");
  // The late answer is accepted without an error, although the call it names has already been
  // settled.
  EXPECT_EQ(outcome(app->desktop.resolve(calls[0].nonce, true, json::Object{{"active_runs", json::Array{}}})), "{}");
  const auto status = app->desktop.call("remote.host.status", json::Object{});
  ASSERT_TRUE(status);
  // Asked after the late answer, so an enabling that it had revived would show here.
  EXPECT_EQ(status->at("result").at("enabled"), json::Value(false));
}

}  // namespace
}  // namespace kovra::e2e::remote_link
