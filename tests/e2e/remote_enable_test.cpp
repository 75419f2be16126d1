// Hosting on over stdio, with the scripted desktop app answering the host calls and the loopback
// relay keeping the device record: the refusals before any step, the record the relay is sent
// and what is stored, the next session as host, the record cut to the relay's size, and an
// enabling killed at each step, which leaves a whole configuration and can simply be repeated.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include "e2e/relay_suite.hpp"
#include "e2e/remote_desktop.hpp"

namespace kovra::e2e::remote_enable {
namespace {

using namespace std::chrono_literals;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;
using kovra::testing::RelayReply;
using kovra::testing::RelayRoute;
using kovra::testing::TestRelay;

// Looked for as a part of the reply, so the tests pin this wording but not the error code in front
// of it.
constexpr std::string_view kParamsText = "Thông tin gửi tới runtime chưa hợp lệ.";
// Names only the members that differ from their defaults. Comparing it with kEffectiveGrant
// therefore also pins what is filled in: no origins, desktop false, shell disabled, network false.
const std::string kGrant = R"({"version":3,"revision":1,"mode":"scoped","mcp_tools":["t1"]})";
// The grant as the store keeps it: read and written again, every member in the writer's order.
const std::string kEffectiveGrant =
    R"({"version":3,"revision":1,"mode":"scoped","origins":[],"desktop":false,"temporary_input_source":false,)"
    R"("mcp_tools":["t1"],"workspace":null,"working_directory":null,"attachments":[],"shell":"disabled",)"
    R"("network":false,"keep_preview":false})";
// Each member feeds something the tests look at. The empty active_runs lets enabling go on, the
// credential p is the provider whose models are listed, and the browser and native flags come back
// in the record as browser true and computer false.
const std::string kStatus =
    R"({"active_runs":[],"credentials":{"p":true},"browser":{"connected":true},"native":{"connected":false},)"
    R"("settings":{}})";

// Text that does not parse is a recorded failure, not an abort: the caller goes on with a default
// json::Value.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// The grant is parsed from text and passed on without a look at its kind, so the refusal test can
// send null, a string or an array through the same helper.
json::Object enable_params(const std::string& grant = kGrant) { return json::Object{{"grant", parse(grant)}}; }

// relay_ is reached from the static last_patch and from lambdas without a capture, so it is shared
// by the tests of the suite and not owned by one of them. What a test leaves in it stays there
// unless SetUp clears it.
class RemoteEnableE2E : public RelaySuite {
 protected:
  // Replies scripted by an earlier test would answer this one's requests, and its log entries
  // would spoil the checks that count requests or expect none.
  void SetUp() override {
    ASSERT_TRUE(relay_->ready());
    relay_->clear_scripts();
    relay_->clear_log();
  }

  using Desktop = RelayApp;

  // A runtime on `data`, linked to the relay with `identity` (a fresh one when none), whose device
  // the relay knows at revision 3.
  std::unique_ptr<Desktop> linked(const std::filesystem::path& data,
                                  std::optional<kovra::testing::RelayIdentity> identity = std::nullopt) {
    // The order matters: the identity may be made during linking, so it can be read only after
    // link, and only then can the relay be given a record under its id.
    auto app = std::make_unique<Desktop>(*relay_, provider_, data);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns one.
    EXPECT_TRUE(app->session.ready()) << app->session.program().stderr_text();
    EXPECT_EQ(outcome(app->desktop.link(*relay_, std::move(identity))), R"({"linked":true})");
    // The tests count on this revision: the first record sent must expect 3, and once the relay
    // has taken it the stored grant_revision and the next expected_revision are 4.
    know_device(*relay_, *app->desktop.identity(), "Test desktop", 3);
    return app;
  }

  // These are standing answers, enough for an enabling to run to its end. Call this before giving
  // one of the three methods an answer of the test's own: the later answer takes the place of the
  // earlier one, which is how a step is stalled or a larger catalogue put in.
  static void answer_enabling(RemoteDesktop& desktop, json::Value servers = json::Array{}) {
    desktop.answer("bootstrap", HostCallAnswer::ok(parse(kStatus)));
    desktop.answer("mcp.list", HostCallAnswer::ok(std::move(servers)));
    desktop.answer("provider.models", HostCallAnswer::ok(parse(R"({"models":[{"id":"m1"}],"has_more":false})")));
  }

  // The last record the relay accepted for the device, its `observed_at` checked and put in words.
  static json::Value last_patch(const std::string& device_id) {
    // With no device, or no accepted patch yet, the result is a JSON null, so a comparison with
    // the expected record fails instead of reading an empty list.
    const auto device = relay_->device(device_id);
    if (!device || device->patches.empty()) return nullptr;
    json::Value patch = parse(device->patches.back());
    auto& observations = patch.at("capabilities").at("observations").as_object();
    static const std::regex kMillis(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    // The time differs on each run, so only its form is checked: UTC, with exactly three digits of
    // milliseconds. It is then replaced by a fixed word, which lets callers compare the whole
    // record as text.
    EXPECT_TRUE(std::regex_match(text_of(observations.at("observed_at")), kMillis))
        << json::to_string(observations.at("observed_at"));
    observations["observed_at"] = "<time>";
    return patch;
  }

  // A test holds its app in a local variable, so the runtime is gone before the provider it talks
  // to and the directory it writes in are destroyed.
  FakeProvider provider_;
  TempDir dir_;
};


// The relay's log starts empty and linking adds nothing to it, so the check near the end covers
// all the refusals together.
TEST_F(RemoteEnableE2E, RefusedBeforeAnyStepChangesNothing) {
  auto app = linked(dir_.path());
  auto& desktop = app->desktop;
  // A grant that is no object is refused before the desktop app is asked anything.
  for (const char* grant : {"null", R"("scoped")", "[]"}) {
    EXPECT_NE(outcome(desktop.call("remote.host.enable", enable_params(grant))).find(kParamsText), std::string::npos)
        << grant;
  }
  EXPECT_TRUE(desktop.host_calls().empty());

  // One entry is enough to refuse, and an empty object will do: what counts is that the list is
  // not empty. The answer is given once, so the next enabling can be answered differently.
  desktop.answer_once("bootstrap", HostCallAnswer::ok(parse(R"({"active_runs":[{}]})")));
  EXPECT_EQ(outcome(desktop.call("remote.host.enable", enable_params())), "error remote_grant_busy: remote_grant_busy");
  const auto asked = desktop.host_calls_of("bootstrap");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(json::to_string(asked[0].params), "{}");
  EXPECT_EQ(asked[0].nonce.size(), 36u);

  // A failure code from the desktop app comes back as the message under RUNTIME_ERROR, unlike the
  // busy refusal above, which has a code of its own.
  desktop.answer_once("bootstrap", HostCallAnswer::fail("device_busy"));
  EXPECT_EQ(outcome(desktop.call("remote.host.enable", enable_params())), "error RUNTIME_ERROR: device_busy");
  EXPECT_TRUE(relay_->requests().empty());
  // An empty configuration shows that the grant was not stored either; a refusal in a later step
  // can leave it behind, as the test with the killed runtimes shows.
  EXPECT_EQ(outcome(desktop.call("remote.configuration", json::Object{})), R"({"enabled":false,"configuration":{}})");
  EXPECT_TRUE(desktop.remote_changes().empty());
}

// Two enablings on one runtime: the second depends on the first, since it must go out against the
// revision that the first one moved the relay to.
TEST_F(RemoteEnableE2E, PublishesTheRecordStoresItAndComesBackAsHost) {
  auto app = linked(dir_.path());
  auto& desktop = app->desktop;
  const std::string id = desktop.identity()->id;
  answer_enabling(desktop);
  EXPECT_EQ(outcome(desktop.call("remote.host.enable", enable_params())), R"({"enabled":true})");

  // Put together from the scripted answers: the model m1 gains the provider p it was listed for,
  // applications is empty because mcp.list answered an empty array, and the two observations
  // follow kStatus. The text is used twice, for what the relay was sent and for what is stored.
  const std::string capabilities =
      R"({"version":1,"submission_ingress":1,"grant":)" + kEffectiveGrant +
      R"(,"models":[{"id":"m1","provider":"p"}],"agents":[],"application_agent":null,"applications":[],)"
      R"("observations":{"browser":true,"computer":false,"observed_at":"<time>"},"settings":{},)"
      R"("limits":{"max_files":20,"max_file_bytes":10485760,"max_batch_bytes":52428800}})";
  EXPECT_EQ(json::to_string(last_patch(id)),
            R"({"expected_revision":3,"host_enabled":true,"capabilities":)" + capabilities + "}");
  const auto& changes = desktop.remote_changes();
  // Searched at any position, since a session reports changes of its own and their order relative
  // to this one is not fixed.
  EXPECT_TRUE(std::any_of(changes.begin(), changes.end(), [](const json::Object& change) {
    return json::to_string(json::Value(change)) == R"({"host_enabled":true})";
  }));

  auto stored = desktop.call("remote.configuration", json::Object{});
  ASSERT_TRUE(stored && stored->as_object().contains("result")) << outcome(stored);
  // A reference into the reply, so replacing the time here changes the value that is compared
  // below.
  auto& configuration = stored->at("result").at("configuration").as_object();
  configuration["observations"].as_object()["observed_at"] = "<time>";
  // Cutting the last brace reopens the capabilities object so that grant_revision can be added as
  // its last member; the two braces after it close the configuration and the result. What is
  // stored is thus the record sent plus the revision the relay gave it.
  EXPECT_EQ(json::to_string(stored->at("result")),
            R"({"enabled":true,"configuration":)" + capabilities.substr(0, capabilities.size() - 1) +
                R"(,"grant_revision":4}})");

  // The session started after enabling asks to be the host.
  const bool as_host = relay_->wait_for([](const std::vector<kovra::testing::RelayLogEntry>& log) {
    // The whole log is searched, because a session from before the enabling may have asked for
    // another role. Entries without a request are socket frames and are passed over.
    for (const auto& entry : log) {
      if (entry.request && entry.request->route == RelayRoute::session &&
          entry.request->body.find(R"("role":"host")") != std::string::npos) {
        return true;
      }
    }
    return false;
  });
  EXPECT_TRUE(as_host);

  // Enabling again with a catalogue and granted tools that together pass the relay's limit (each
  // answer stays within one line): the record goes out with every description cleared, the models
  // whole, against the revision the relay moved to.
  json::Array tools;
  json::Array granted;
  // The sizes are chosen so that only the sum is too large: 200 descriptions of 300 characters
  // make 60,000, and 700 model names of 100 characters make 70,000. Together that is 130,000, past
  // the limit of 128,000 even before ids and punctuation, while the record fits once the
  // descriptions are emptied.
  for (int i = 0; i < 200; ++i) {
    const std::string tool = "t" + std::to_string(i);
    tools.emplace_back(json::Object{{"id", tool}, {"name", "Tool"}, {"description", std::string(300, 'd')}});
    granted.emplace_back(tool);
  }
  // Offered by the server but absent from the grant. It must not be published, which is why 200
  // tools are expected below and not 201.
  tools.emplace_back(json::Object{{"id", "t-other"}, {"name", "Not granted"}});
  json::Array servers;
  servers.emplace_back(json::Object{{"id", "s1"}, {"tools", std::move(tools)}});
  answer_enabling(desktop, json::Value(std::move(servers)));
  // Set after answer_enabling, whose single model would otherwise be the answer.
  desktop.answer_with("provider.models", [](const json::Value& params) {
    // Whether a cursor is present tells the two pages apart; its value is not looked at. The first
    // page holds m0 to m349 and names c2 as the next cursor, the second holds m350 to m699 and
    // says there is no more, so 700 different models arrive.
    const bool second = json::member(params, "cursor") != nullptr;
    json::Array models;
    for (int i = 0; i < 350; ++i) {
      models.emplace_back(
          json::Object{{"id", "m" + std::to_string(second ? 350 + i : i)}, {"name", std::string(100, 'n')}});
    }
    json::Object page{{"models", std::move(models)}, {"has_more", !second}};
    if (!second) page["next_cursor"] = "c2";
    return HostCallAnswer::ok(json::Value(std::move(page)));
  });
  json::Value wide = parse(kGrant);
  // Replaces t1 with t0 to t199, which are exactly the tools to be published.
  wide.as_object()["mcp_tools"] = std::move(granted);
  EXPECT_EQ(outcome(desktop.call("remote.host.enable", json::Object{{"grant", wide}})), R"({"enabled":true})");
  const auto patch = last_patch(id);
  // The first enabling expected 3 and was accepted, so the relay now stands at 4. Sending 3 again
  // would mean the runtime had not kept the new revision.
  EXPECT_EQ(patch.at("expected_revision"), json::Value(4));
  EXPECT_EQ(patch.at("capabilities").at("models").as_array().size(), 700u);
  const auto& sent = patch.at("capabilities").at("applications").at(0).at("tools").as_array();
  ASSERT_EQ(sent.size(), 200u);
  // The member stays in place with an empty text; it is not removed.
  EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [](const json::Value& tool) {
    return tool.at("description") == json::Value("");
  }));
  // Measured on the capabilities alone, as compact JSON in bytes; exactly 128,000 would still
  // pass.
  EXPECT_LE(json::to_string(patch.at("capabilities")).size(), 128000u);
}

// Each step gets a runtime that is stopped in that step, killed, and started again on the same
// directory. The expected configurations also pin the order of the work: the grant is stored after
// the relay's device list has been read and before the catalogue is asked for, and enabled turns
// true only after publishing.
TEST_F(RemoteEnableE2E, KilledAtEachStepLeavesAWholeConfiguration) {
  const auto identity = kovra::testing::RelayIdentity::generate();
  const std::string before = R"({"enabled":false,"configuration":{}})";
  // The closing braces end the configuration and the outer object. Hosting is still off here, so a
  // grant that is stored early does not switch anything on by itself.
  const std::string grant_only = R"({"enabled":false,"configuration":{"grant":)" + kEffectiveGrant + "}}";
  struct Step {
    std::string name;
    std::function<void(RemoteDesktop&)> stall;      // makes the step wait for good
    std::function<bool(RemoteDesktop&)> reached;    // true once the runtime waits in that step
    std::string stored;                             // the configuration found after the restart
  };
  const auto host_call_seen = [](const std::string& method) {
    // The method is captured by value because this function is kept in the table and called long
    // after host_call_seen has returned. The inner one may hold a reference, since it is used only
    // during read_until.
    return [method](RemoteDesktop& desktop) {
      // Lines that carry no host call, such as replies and events, give a null member and are
      // passed over.
      const auto asks = [&method](const json::Value& line) {
        const auto* call = json::member(line, "host_call");
        const auto* name = call != nullptr ? json::member(*call, "method") : nullptr;
        return name != nullptr && name->is_string() && name->get_string() == method;
      };
      return desktop.read_until(asks, 10s).has_value();
    };
  };
  const auto relay_reached = [](RelayRoute route) {
    // The desktop app keeps answering while the relay is waited for.
    return [route](RemoteDesktop& desktop) {
      // At most 100 waits of 100 ms, about the same 10 seconds that host_call_seen allows. The
      // count is checked before each wait, so a request that is already logged returns at once.
      for (int tries = 0; tries < 100; ++tries) {
        if (relay_->count(route) > 0) return true;
        desktop.pump_for(100ms);
      }
      return false;
    };
  };
  // Listed in the order in which enabling takes them. A stalled host call is left unanswered and a
  // stalled relay request hangs, so in both cases the runtime is still waiting when it is killed.
  const std::vector<Step> steps = {
      {"status", [](RemoteDesktop& d) { d.answer("bootstrap", HostCallAnswer::never()); }, host_call_seen("bootstrap"),
       before},
      {"device list", [](RemoteDesktop&) { relay_->script(RelayRoute::list_devices, RelayReply::hang(), 1); },
       relay_reached(RelayRoute::list_devices), before},
      {"catalogue", [](RemoteDesktop& d) { d.answer("provider.models", HostCallAnswer::never()); },
       host_call_seen("provider.models"), grant_only},
      {"publishing", [](RemoteDesktop&) { relay_->script(RelayRoute::patch_device, RelayReply::hang(), 1); },
       relay_reached(RelayRoute::patch_device), grant_only},
  };
  for (const auto& step : steps) {
    // A new directory for each step, so that a grant stored in one step cannot be mistaken for the
    // result of the next.
    TempDir data;
    {
      // The inner block destroys the first app before a second runtime is started on the same
      // directory.
      auto app = linked(data.path(), identity);
      answer_enabling(app->desktop);
      // Has to come after answer_enabling, which would otherwise put the normal answer back.
      step.stall(app->desktop);
      // relay_reached counts requests in the log, so those of linking and of the steps before must
      // be gone or it would report the step too early.
      relay_->clear_log();
      json::Object request{{"id", "enable"}, {"method", "remote.host.enable"}, {"params", enable_params()}};
      // Sent without waiting for the reply, because the stalled step means that none will come.
      ASSERT_TRUE(app->session.program().send(request));
      ASSERT_TRUE(step.reached(app->desktop)) << step.name;
      app->session.program().kill();
    }
    // Removes a hang that was not used up, which would otherwise stall the enabling that is
    // repeated below.
    relay_->clear_scripts();
    auto app = linked(data.path(), identity);
    // Read before any answer is set and before enabling is tried again, so this is what the killed
    // runtime left on disk.
    EXPECT_EQ(outcome(app->desktop.call("remote.configuration", json::Object{})), step.stored) << step.name;
    answer_enabling(app->desktop);
    EXPECT_EQ(outcome(app->desktop.call("remote.host.enable", enable_params())), R"({"enabled":true})") << step.name;
    app->session.program().kill();
  }
}

// The catalogue a run's agent_list shows comes from the desktop app's provider.models answers: the
// run's own provider, then the stored credentials' in name order; a provider whose call fails is
// left out, and one that always has more is asked 20 times.
TEST(RemoteCatalogueE2E, AgentListShowsTheDesktopCatalogue) {
  FakeProvider provider;
  TempDir data;
  for (int i = 0; i < 6; ++i) {
    // One function is queued six times and chooses its reply from the request's body, because the
    // request for a title and those of the run need not arrive in a fixed order.
    provider.push([](const RecordedRequest& request) {
      if (request.body.find("conversation_title") != std::string::npos) {
        return FakeReply::events(answer_frames("resp_title", {R"({\"title\":\"Models\"})"}));
      }
      // Until the call's id appears in the conversation, this is the run's first turn and the
      // reply is the tool call. Afterwards the id is part of the history, and the reply ends the
      // run.
      if (request.body.find("call_list") == std::string::npos) {
        return FakeReply::events(
            call_frames("resp_list", {{"call_list", "agent_list", json::Object{{"models", true}}}}));
      }
      return FakeReply::events(answer_frames("resp_done", {"Listed."}));
    });
  }
  RunSession session(data.path(), provider);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  RemoteDesktop desktop(session);
  // Saved in the reverse of name order, so the order of the calls checked below cannot come from
  // the order of saving.
  for (const char* stored : {"openai", "anthropic"}) {
    ASSERT_EQ(outcome(desktop.call("credential.save", json::Object{{"provider", stored}, {"key", "k"}})),
              R"({"saved":true})");
  }
  desktop.answer_with("provider.models", [](const json::Value& params) {
    const std::string name = text_of(params.at("provider"));
    if (name == "anthropic") return HostCallAnswer::fail("provider_offline");
    // Each cursor is the one before plus a plus sign: c, c+, c++ and so on. The model's id is o
    // followed by the length of that text, so the first page gives o1 and the twentieth o20, and
    // has_more never turns false.
    if (name == "openai") {
      const auto* cursor = json::member(params, "cursor");
      const std::string next = cursor != nullptr ? text_of(*cursor) + "+" : "c";
      return HostCallAnswer::ok(parse(R"({"models":[{"id":"o)" + std::to_string(next.size()) +
                                      R"(","efforts":["low","high","loud"]}],"has_more":true,"next_cursor":")" + next +
                                      R"("})"));
    }
    // Reached only for the run's own provider. The name elsewhere must not show in the listing,
    // where the model is plain m1.
    return HostCallAnswer::ok(parse(R"({"models":[{"id":"m1","provider":"elsewhere"}],"has_more":false})"));
  });

  auto params = RunSession::start_params("Which models can agents use?", "5b1e0c9a-7d2f-4e3a-9c8b-1a2b3c4d5e6f");
  params["settings"].as_object()["supports_tools"] = true;
  const auto started = session.start(params);
  ASSERT_TRUE(started) << session.program().stderr_text();
  const auto run = std::optional<std::string>(text_of(started->at("run_id")));
  // The kind is read only once the event is known to belong to this run. Reading lines here also
  // lets the scripted host calls be answered while the run goes on.
  const auto finished = desktop.read_until([&](const json::Value& line) {
    const auto* event = json::member(line, "event");
    return event != nullptr && json::member(*event, "run_id") != nullptr &&
           text_of(*json::member(*event, "run_id")) == *run && text_of(*json::member(*event, "kind")) == "run.finished";
  });
  ASSERT_TRUE(finished) << session.program().stderr_text();

  std::vector<std::string> asked;
  for (const auto& call : desktop.host_calls_of("provider.models"))
    asked.push_back(text_of(call.params.at("provider")));
  // One call for the run's own provider, one for anthropic, which fails and is not repeated, and
  // 20 for openai.
  ASSERT_EQ(asked.size(), 22u);
  EXPECT_EQ(asked[0], "kovra");
  EXPECT_EQ(asked[1], "anthropic");
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "openai"), 20);

  std::optional<json::Value> listed;
  // Only a request after the tool call carries its output, so the others are passed over and the
  // last output found is kept.
  for (const auto& request : provider.requests()) {
    if (request.body.find("call_list") == std::string::npos) continue;
    if (auto output = call_output(request.body, "call_list")) listed = output;
  }
  ASSERT_TRUE(listed);
  const auto* shown = json::member(*listed, "data");
  ASSERT_TRUE(shown != nullptr && json::member(*shown, "models") != nullptr) << json::to_string(*listed);
  const auto& models = json::member(*shown, "models")->as_array();
  // One model of the run's own provider and one from each of openai's 20 pages; anthropic adds
  // none.
  ASSERT_EQ(models.size(), 21u) << json::to_string(*listed);
  EXPECT_EQ(json::to_string(models[0]), R"({"model":"m1","efforts":[]})");
  // A model of another provider carries that provider's name in front, and the effort loud is
  // dropped because it is not one the listing knows.
  EXPECT_EQ(json::to_string(models[1]), R"({"model":"openai:o1","efforts":["low","high"]})");
  EXPECT_EQ(json::to_string(models[20]), R"({"model":"openai:o20","efforts":["low","high"]})");
}

// A child agent asked to run on another model of the desktop app's catalogue runs on it with the
// catalogue's limits; a listed model that cannot run tools is refused to the model that asked.
TEST(RemoteCatalogueE2E, AChildRunsOnACatalogueModelAndOneThatCannotRunToolsIsRefused) {
  FakeProvider provider;
  TempDir data;
  for (int i = 0; i < 8; ++i) {
    provider.push([](const RecordedRequest& request) {
      const std::string& body = request.body;
      if (body.find("conversation_title") != std::string::npos) {
        return FakeReply::events(answer_frames("resp_title", {R"({\"title\":\"Models\"})"}));
      }
      // The parent's history also holds the child's task once it has made the call, so the task
      // alone does not identify the child. Its request is the one that lacks the parent's prompt.
      if (body.find("CHILD-ON-M2") != std::string::npos && body.find("Spawn two") == std::string::npos) {
        return FakeReply::events(answer_frames("resp_child", {"Child done."}));
      }
      // The parent's turns follow from which outputs it already has: none leads to the spawn on
      // m2, the first to the spawn on m3, and both to the closing answer.
      if (!call_output(body, "call_m2")) {
        const json::Value args = json::Object{{"name", "wide"}, {"task", "CHILD-ON-M2"}, {"kind", "helper"},
                                              {"model", "m2"}, {"report", false}};
        return FakeReply::events(call_frames("resp_m2", {{"call_m2", "agent_spawn", args}}));
      }
      if (!call_output(body, "call_m3")) {
        const json::Value args = json::Object{{"name", "toolless"}, {"task", "CHILD-ON-M3"}, {"kind", "helper"},
                                              {"model", "m3"}};
        return FakeReply::events(call_frames("resp_m3", {{"call_m3", "agent_spawn", args}}));
      }
      return FakeReply::events(answer_frames("resp_done", {"Spawned."}));
    });
  }
  // Signing in is left to the test, because the session it sends must also name m2 among its
  // models.
  RunSession session(std::make_unique<RuntimeProcess>(), data.path(), provider, {}, SignIn::later);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  RemoteDesktop desktop(session);
  const json::Value signed_in = json::Object{
      {"endpoint", provider.base_url()}, {"token", std::string(64, 'b')}, {"business_id", 7},
      {"models", json::Object{{std::string(kRunModel), "openai"}, {std::string(kSearchModel), "openai"},
                              {"m2", "openai"}}}};
  // Looks for error at the very start of the text only, so the word may appear further on in a
  // good reply.
  ASSERT_EQ(outcome(desktop.call("managed.session", signed_in)).rfind("error", 0), std::string::npos);
  // m2 brings limits that the child's request must show. m3 says nothing of supports_tools, and a
  // missing member counts as not supporting them.
  desktop.answer_with("provider.models", [](const json::Value&) {
    return HostCallAnswer::ok(parse(R"({"models":[{"id":"m2","context_window":64000,"max_output_tokens":512,)"
                                    R"("supports_tools":true},{"id":"m3","context_window":64000}],"has_more":false})"));
  });

  auto params = RunSession::start_params("Spawn two agents", "5b1e0c9a-7d2f-4e3a-9c8b-1a2b3c4d5e60");
  params["settings"].as_object()["supports_tools"] = true;
  const auto started = session.start(params);
  ASSERT_TRUE(started) << session.program().stderr_text();
  const std::string run = text_of(started->at("run_id"));
  // Compared with the parent's run id, so an event of another run cannot end the wait.
  ASSERT_TRUE(desktop.read_until([&](const json::Value& line) {
    const auto* event = json::member(line, "event");
    return event != nullptr && text_of(*json::member(*event, "run_id")) == run &&
           text_of(*json::member(*event, "kind")) == "run.finished";
  })) << session.program().stderr_text();

  std::optional<std::string> child_body;
  std::optional<json::Value> refused;
  for (const auto& request : provider.requests()) {
    const std::string& body = request.body;
    // The same test the provider uses to tell the child's request from the parent's.
    if (body.find("CHILD-ON-M2") != std::string::npos && body.find("Spawn two") == std::string::npos) {
      child_body = body;
    }
    if (auto output = call_output(body, "call_m3")) refused = output;
  }
  ASSERT_TRUE(child_body) << "the child never asked its model";
  EXPECT_NE(child_body->find(R"("model":"m2")"), std::string::npos) << *child_body;
  // 512 is the limit from the catalogue answer for m2, so finding it shows that the child did not
  // simply take over the parent's settings.
  EXPECT_NE(child_body->find(R"("max_output_tokens":512)"), std::string::npos) << *child_body;
  // The refusal is returned as the output of the tool call, so the parent's model can read it and
  // the run still finishes.
  ASSERT_TRUE(refused);
  EXPECT_NE(json::to_string(*refused).find("remote_model_requires_host_configuration"), std::string::npos)
      << json::to_string(*refused);
}

}  // namespace
}  // namespace kovra::e2e::remote_enable
