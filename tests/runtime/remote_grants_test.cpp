// The hosting grant's bounds, the order in which an admission refuses a command, the pinned command
// fingerprint, and the capability record's size limit and catalogue paging.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kovra/base/async/runtime.hpp"
#include "kovra/base/json.hpp"
#include "kovra/runtime/remote_host/host_capabilities.hpp"
#include "kovra/runtime/remote_host/host_models.hpp"
#include "kovra/runtime/remote_host/remote_grants.hpp"
#include "kovra/runtime/remote_host/remote_methods.hpp"
#include "runtime/method_test_support.hpp"
#include "support/parsed_json.hpp"

namespace kovra::runtime::remote_host {
namespace {

using kovra::testing::parsed;

// The compact answer, or the failure's code.
template <class T>
std::string outcome(const Result<T>& result) {
  // A failure gives its bare code and a success its JSON text, so a single string comparison
  // covers both.
  if (!result) return result.error().code;
  return json::to_string(json::Value(*result));
}

TEST(RemoteGrants, AskedPermissionsStayWithinTheGrant) {
  // The folder exists for the length of the test, so a missing path cannot be why an attachment is
  // refused.
  store::testing::TempDir attached;
  const std::string folder = attached.path().string();
  // The grant says nothing of network access, and a row below that asks for it is refused: what a
  // grant leaves out is not granted.
  const std::string scoped =
      R"({"version":3,"revision":1,"mode":"scoped","workspace":"/w","shell":"host","desktop":true,)"
      R"("origins":["https://a.example"],"mcp_tools":["t1"]})";
  const std::string full = R"({"version":3,"revision":1,"mode":"full_access","mcp_tools":["t1"]})";
  // Ends in a comma, so each row goes on directly with its mode.
  const std::string base = R"("version":3,"revision":1,)";
  struct Case {
    std::string asked;
    std::string grant;
    std::string expected;  // a failure's code, or "ok"
  };
  // A workspace is compared as text: "/w/" exceeds a grant of "/w" although both name one folder.
  // The shell has to be the granted one, so asking for "sandbox" under a grant of "host" is
  // refused too. Supervised mode passes within a scoped grant, but full access does not.
  const std::vector<Case> cases = {
      {"{" + base + R"("mode":"supervised"})", scoped, "ok"},
      {"{" + base + R"("mode":"full_access"})", scoped, "remote_grant_exceeded"},
      {"{" + base + R"("mode":"scoped","workspace":"/w","shell":"sandbox"})", scoped, "remote_grant_exceeded"},
      {"{" + base + R"("mode":"scoped","workspace":"/w","shell":"host"})", scoped, "ok"},
      {"{" + base + R"("mode":"scoped","workspace":"/w/"})", scoped, "remote_grant_exceeded"},
      {"{" + base + R"("mode":"scoped","origins":["https://b.example"]})", scoped, "remote_grant_exceeded"},
      {"{" + base + R"("mode":"scoped","network":true})", scoped, "remote_grant_exceeded"},
      {"{" + base + R"("mode":"scoped","desktop":true})", scoped, "ok"},
      {"{" + base + R"("mode":"scoped","mcp_tools":["t2"]})", scoped, "remote_grant_exceeded"},
      // Full access admits any workspace, shell and origin, and still bounds the preview and tools.
      {"{" + base + R"("mode":"scoped","workspace":"/x","shell":"host","origins":["https://b.example"]})", full, "ok"},
      {"{" + base + R"("mode":"scoped","mcp_tools":["t2"]})", full, "remote_grant_exceeded"},
      {"{" + base + R"("mode":"scoped","keep_preview":true})", full, "remote_grant_exceeded"},
      // Attachments come last: exceeding the grant is told first.
      {"{" + base + R"("mode":"scoped","attachments":[{"path":")" + folder + R"(","name":"d","kind":"directory"}]})",
       scoped, "remote_attachment_requires_import"},
      {"{" + base + R"("mode":"full_access","attachments":[{"path":")" + folder +
           R"(","name":"d","kind":"directory"}]})",
       scoped, "remote_grant_exceeded"},
      // Each side is read and validated before anything is compared.
      {"null", scoped, "json"},
      {R"({"version":2,"revision":1,"mode":"read_only"})", scoped, "permissions_invalid"},
      {"{" + base + R"("mode":"read_only"})", "7", "json"},
  };
  for (const auto& c : cases) {
    const auto checked = check_permissions(parsed(c.asked), parsed(c.grant));
    EXPECT_EQ(checked ? std::string("ok") : checked.error().code, c.expected) << c.asked << " within " << c.grant;
  }
}

TEST(RemoteGrants, AFullAccessAskComesBackWidened) {
  // The same value serves as the ask and the grant, so the comparison cannot refuse it and what is
  // left to see is the widening.
  const auto grant = parsed(R"({"version":3,"revision":1,"mode":"full_access","workspace":"/w"})");
  const auto checked = check_permissions(grant, grant);
  ASSERT_TRUE(checked) << checked.error().message;
  // The workspace "/w" becomes "/", and the folder asked for lives on as the working directory.
  // Desktop, temporary input source, network and the host shell are switched on. The tool list and
  // keep_preview are not widened, in line with the bounds that hold under full access.
  EXPECT_EQ(json::to_string(json::Value(*checked)),
            R"({"version":3,"revision":1,"mode":"full_access","origins":[],"desktop":true,)"
            R"("temporary_input_source":true,"mcp_tools":[],"workspace":"/","working_directory":"/w",)"
            R"("attachments":[],"shell":"host","network":true,"keep_preview":false})");
}

TEST(RemoteGrants, FingerprintIsTheCompactTextInArrivalOrder) {
  // Members keep the order they came in and a double is written in its shortest form, never as
  // Boost's "1.5E0": the digest below is of exactly this text.
  const std::string text = R"({"b":1,"a":[true,null,"x"],"c":{"d":-2,"e":1.5}})";
  const auto command = parsed(text);
  // The text is checked before the digest, so a failure shows whether the writing of the JSON
  // changed or the hashing.
  EXPECT_EQ(json::to_string(command), text);
  // The digest is a fixed literal instead of being computed here, so a change in how commands are
  // written out or hashed cannot go unnoticed.
  EXPECT_EQ(command_fingerprint(command), "8d85a3b0b0ea1810b6c1646753e7911b64b62b9ca52c573b915acbe021ccd62b");
  // The same members with "a" and "b" exchanged give another digest, so a command must not be
  // reordered on its way here.
  EXPECT_NE(command_fingerprint(parsed(R"({"a":[true,null,"x"],"b":1,"c":{"d":-2,"e":1.5}})")),
            command_fingerprint(command));
}

struct AdmissionFixture : testing::MethodFixture {
  // The command is inserted as raw JSON and has to be a complete value. The default expiry lies
  // far ahead, so it is no ground for refusal unless a test passes its own.
  std::string admit(const std::string& command, const std::string& expires = "2099-01-01T00:00:00Z") {
    return call("remote.admit", parsed(R"({"command":)" + command + R"(,"expires_at":")" + expires + R"("})"));
  }
  // Sets grant revision 4, the revision that command() uses by default; the two have to change
  // together.
  void enable() {
    const auto configured = call("remote.configure", parsed(R"({"enabled":true,"configuration":{"grant":{"version":3,)"
                                                           R"("revision":1,"mode":"scoped"},"grant_revision":4}})"));
    // Position 1 is right after the opening brace, so the answer has to begin with the enabled
    // flag. A failed assertion here leaves only this helper, and the calling test goes on.
    ASSERT_EQ(configured.find("\"enabled\":true"), 1u) << configured;
  }
};

// A command of `kind` under `id`, against grant revision `revision`.
std::string command(const std::string& id, const std::string& kind = "conversation.rename",
                    const std::string& revision = "4", const std::string& conversation = "null",
                    const std::string& expected = "0") {
  // The kind is put in quotes here, but id, conversation and both revisions are inserted as raw
  // JSON. A caller therefore passes a string id with its own quotes and can pass the number 7 to
  // get an id of the wrong type.
  return R"({"version":1,"command_id":)" + id + R"(,"kind":")" + kind + R"(","conversation_id":)" + conversation +
         R"(,"expected_revision":)" + expected + R"(,"grant_revision":)" + revision + R"(,"payload":{"title":"x"}})";
}

TEST(RemoteAdmission, RefusesInTheOrderOfItsSteps) {
  AdmissionFixture f;
  // Hosting off is told before the params are read.
  EXPECT_EQ(f.call("remote.admit", parsed("{}")), "remote_disabled: remote_disabled");
  f.enable();
  f.exec("INSERT INTO conversations VALUES('c1','t','x','x',NULL)");
  // Hosting is on, so the new conversation has an outbox entry: its revision.
  const auto revision = f.rows("SELECT coalesce(max(sequence),0) FROM remote_outbox WHERE conversation_id='c1'");
  // An aggregate without matching rows still returns one row, which coalesce turns into 0, so the
  // query always yields a single number.
  ASSERT_EQ(revision.size(), 1u);
  const std::string current = revision[0];
  // One above the current revision, which shows that any difference is a conflict, not just a
  // lower number.
  const std::string stale = std::to_string(std::stoll(current) + 1);
  struct Case {
    std::string command;
    std::string expires;
    std::string expected;
  };
  const std::string past = "2001-01-01T00:00:00Z";
  // The rows share one database and run in order, so their order matters. The first leaves the
  // receipt that the next two meet: the same command again is answered from it, and the same id
  // with other content is a conflict. Id "b" stays free through its refusals until a row is
  // accepted. Rows that break two rules at once show which is checked first: "b" with revision 5
  // and a past expiry reports the expiry.
  const std::vector<Case> cases = {
      {command(R"("a")"), "", "{\"fresh\":true}"},
      // A command seen again answers from its receipt, before its expiry or the grant count.
      {command(R"("a")"), past,
       R"({"fresh":false,"receipt":{"command_id":"a","status":"accepted","result":null,"error":null}})"},
      {command(R"("a")", "conversation.rename", "5"), "", "remote_command_conflict: remote_command_conflict"},
      {command("7"), "", "remote_command_id_required: remote_command_id_required"},
      {command(R"("b")", "conversation.rename", "5"), past, "remote_command_expired: remote_command_expired"},
      {command(R"("b")"), "2001-13-01T00:00:00Z", "time_parse: input is out of range"},
      {command(R"("b")", "conversation.rename", "5"), "", "remote_grant_changed: remote_grant_changed"},
      {command(R"("b")", "conversation.rename", "4", R"("c1")", stale), "",
       "remote_revision_conflict: remote_revision_conflict"},
      {command(R"("b")", "conversation.rename", "4", R"("c1")", current), "", "{\"fresh\":true}"},
      // A kind that starts a run needs an integer revision: a missing one equal to a missing stored
      // one passes the grant check and still fails here.
      {command(R"("c")", "conversation.send", "4"), "", "{\"fresh\":true}"},
  };
  for (const auto& c : cases) {
    // An empty expiry stands for the default of admit().
    const auto answered = c.expires.empty() ? f.admit(c.command) : f.admit(c.command, c.expires);
    EXPECT_EQ(answered, c.expected) << c.command << " until " << c.expires;
  }
  // Only the run-starting kind has a run scope; the refused admissions left no receipt.
  EXPECT_EQ(f.rows("SELECT command_id||':'||grant_revision FROM remote_run_scopes"), std::vector<std::string>{"c:4"});
  // The list is exact: "b" appears once, from the row that was accepted, and the numeric id 7 left
  // nothing.
  EXPECT_EQ(f.rows("SELECT id||':'||status FROM remote_receipts ORDER BY id"),
            (std::vector<std::string>{"a:accepted", "b:accepted", "c:accepted"}));
  // Looking up a command that was never admitted answers null instead of failing.
  EXPECT_EQ(f.call("remote.lookup", parsed(R"({"command":)" + command(R"("z")") + "}")), "null");
}

TEST(RemoteAdmission, ConfigureRefusesAGrantThatIsNoObjectAndWhileRunsAreActive) {
  AdmissionFixture f;
  // A grant that is present has to be an object, even while hosting is being switched off. Null
  // does not count as leaving it out.
  EXPECT_EQ(f.call("remote.configure", parsed(R"({"enabled":false,"configuration":{"grant":null}})")),
            "params_invalid: Thông tin gửi tới runtime chưa hợp lệ.");
  EXPECT_EQ(f.call("remote.configure", parsed(R"({"enabled":false,"configuration":{"grant":"x"}})")),
            "params_invalid: Thông tin gửi tới runtime chưa hợp lệ.");
  // From here on a run is active. Switching hosting on is refused, and so is sending a grant with
  // hosting off.
  f.add_run("r1", "running");
  f.activate("r1");
  EXPECT_EQ(f.call("remote.configure", parsed(R"({"enabled":true,"configuration":{}})")),
            "remote_grant_busy: remote_grant_busy");
  EXPECT_EQ(f.call("remote.configure",
                   parsed(R"({"enabled":false,"configuration":{"grant":{"version":3,"revision":1}}})")),
            "remote_grant_busy: remote_grant_busy");
  // This is neither switching on nor setting a grant, so it goes through while the run is still
  // active. The member "note" is kept as it came.
  EXPECT_EQ(f.call("remote.configure", parsed(R"({"enabled":false,"configuration":{"note":1}})")),
            R"({"enabled":false,"configuration":{"note":1}})");
  // Reading it back by another method shows that the configuration was stored and not just echoed.
  EXPECT_EQ(f.call("remote.configuration"), R"({"enabled":false,"configuration":{"note":1}})");
}

TEST(RemoteMutation, AppliesUnderTheRevisionAndAnnouncesOnlyWhatItChanged) {
  AdmissionFixture f;
  f.enable();
  f.exec("INSERT INTO conversations VALUES('c1','t','x','x',NULL)");
  // Read anew before each mutation, because an applied change can move the conversation's outbox
  // sequence on and make the former number stale.
  const auto revision = [&f] {
    return f.rows("SELECT coalesce(max(sequence),0) FROM remote_outbox WHERE conversation_id='c1'").at(0);
  };
  const auto events = [&f] { return f.rows("SELECT kind||' '||conversation_id||' '||payload FROM runtime_events"); };
  // The command id is built from the kind, so the refused rename and the accepted one below share
  // "m-conversation.rename". The refusal does not use the id up.
  const auto mutate = [&f](const std::string& kind, const std::string& expected, const std::string& payload) {
    return f.call("remote.mutate", parsed(R"({"command":{"command_id":"m-)" + kind + R"(","kind":")" + kind +
                                         R"(","conversation_id":"c1","expected_revision":)" + expected +
                                         R"(,"payload":)" + payload + "}}"));
  };
  const std::string stale = std::to_string(std::stoll(revision()) + 1);
  EXPECT_EQ(mutate("conversation.rename", stale, R"({"title":"Renamed"})"),
            "conversation_update_refused: remote_revision_conflict");
  // The revision is compared before anything is announced, so a refused change leaves no event.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(mutate("conversation.rename", revision(), R"({"title":"Renamed"})"), R"({"id":"c1"})");
  EXPECT_EQ(f.rows("SELECT title FROM conversations WHERE id='c1'"), std::vector<std::string>{"Renamed"});
  EXPECT_EQ(mutate("conversation.archive", revision(), R"({"archived":true})"), R"({"id":"c1"})");
  // The rename event carries the id without the new title, while the archive event also tells the
  // new flag. The list is exact, so each applied change gave one event.
  EXPECT_EQ(events(), (std::vector<std::string>{R"(conversation.changed c1 {"id":"c1"})",
                                                R"(conversation.changed c1 {"id":"c1","archived":true})"}));
  EXPECT_EQ(mutate("conversation.delete", revision(), R"({"confirmed":true})"), R"({"deleted":true})");
  // A deletion is announced under a kind of its own, not as one more change.
  EXPECT_EQ(events().back(), R"(conversation.deleted c1 {"id":"c1"})");
}

// Host calls answered from a script by method; every call is recorded.
struct Script {
  std::vector<std::pair<std::string, std::string>> calls;  // method, compact params
  // The last argument is the number of the call, counted from 1 over all methods.
  std::function<Result<json::Value>(const std::string& method, const json::Value& params, std::size_t call)> answer;
};

// The parameters are taken by value because a coroutine keeps its own copies of them; references
// could outlive what the caller passed in.
async::Task<Result<json::Value>> scripted_call(std::shared_ptr<Script> script, std::string method, json::Value params) {
  // The call is recorded before the answer is asked for, so the first call sees a count of 1, and
  // a call answered with a failure is recorded as well.
  script->calls.emplace_back(method, json::to_string(params));
  co_return script->answer(method, params, script->calls.size());
}

HostCall calls_of(const std::shared_ptr<Script>& script) {
  // The lambda is no coroutine itself but hands its capture to one. A coroutine lambda would reach
  // the script through the lambda object, which may be gone when it resumes.
  return [script](std::string method, json::Value params) {
    return scripted_call(script, std::move(method), std::move(params));
  };
}

struct CatalogueFixture : ::testing::Test {
  // The runtime is stopped before the members are destroyed. The script is declared after the
  // runtime and so goes first, and no task should still be using it then.
  ~CatalogueFixture() override { runtime.stop(); }
  async::Runtime runtime{async::RuntimeOptions{.threads = 1, .blocking_threads = 1}};
  std::shared_ptr<Script> script = std::make_shared<Script>();
};

// The browser is connected and the native side is not, so the two observations in the record
// differ and cannot be mixed up unnoticed.
json::Value status_with(const std::string& credentials) {
  return parsed(R"({"active_runs":[],"credentials":)" + credentials +
               R"(,"browser":{"connected":true},"native":{"connected":false},"settings":{}})");
}

TEST_F(CatalogueFixture, CapabilityRecordAsTheRelayGetsIt) {
  script->answer = [](const std::string& method, const json::Value&, std::size_t) -> Result<json::Value> {
    if (method == "bootstrap") return status_with(R"({"p":true,"q":false,"r":"","s":0})");
    if (method == "mcp.list") return Error::coded("device_busy");  // no applications, no failure
    // The page has both "models" and "items", and the record shows that "models" is the one read.
    // Its provider "old" is there to be replaced by the provider that was asked.
    return parsed(R"({"models":[{"id":"m1","provider":"old","x":1}],"items":[{"id":"ignored"}],"has_more":false})");
  };
  const auto grant = parsed(R"({"version":3,"mcp_tools":["t1"]})");
  auto record = runtime.block_on(host_capabilities(calls_of(script), grant));
  ASSERT_TRUE(record) << record.error().message;
  // The time differs on each run, so its form is checked, 24 characters ending in "Z", and then it
  // is replaced by "T" to let the whole record be compared as text.
  const auto observed = (*record)["observations"].get_object()["observed_at"];
  ASSERT_TRUE(observed.is_string());
  EXPECT_EQ(observed.get_string().size(), 24u);
  EXPECT_EQ(observed.get_string().back(), 'Z');
  (*record)["observations"].get_object()["observed_at"] = "T";
  // Model m1 appears twice, once for each connected provider, with its extra member kept. The
  // failed application list shows up as an empty array. Comparing text also fixes the order of the
  // members.
  EXPECT_EQ(json::to_string(json::Value(*record)),
            R"({"version":1,"submission_ingress":1,"grant":{"version":3,"mcp_tools":["t1"]},)"
            R"("models":[{"id":"m1","provider":"p","x":1},{"id":"m1","provider":"r","x":1}],"agents":[],)"
            R"("application_agent":null,"applications":[],"observations":{"browser":true,"computer":false,)"
            R"("observed_at":"T"},"settings":{},"limits":{"max_files":20,"max_file_bytes":10485760,)"
            R"("max_batch_bytes":52428800}})");
  // A credential of true or any string, the empty one too, is a connected provider; false and 0
  // are not.
  ASSERT_EQ(script->calls.size(), 4u);
  // The first two calls are the status and the application list, so the model pages start at index
  // 2, one for each connected provider.
  EXPECT_EQ(script->calls[2].second, R"({"provider":"p"})");
  EXPECT_EQ(script->calls[3].second, R"({"provider":"r"})");
}

TEST_F(CatalogueFixture, CapabilityPagingFailsOnACursorThatCannotLeadOn) {
  struct Case {
    std::string name;
    std::function<std::string(std::size_t page)> page;
    std::string expected;
    std::size_t model_calls;
  };
  const auto cursor_page = [](const std::string& cursor) {
    return R"({"items":[{"id":"i"}],"has_more":true,"next_cursor":")" + cursor + R"("})";
  };
  // In the second row the pages give c1, c2 and c1 again. The cursor differs from the one just
  // before it, so the paging has to remember the earlier ones to stop at page 3. In the third row
  // has_more is a string, which does not count as true, and the catalogue ends there without a
  // failure.
  const std::vector<Case> cases = {
      {"empty cursor", [&](std::size_t) { return cursor_page(""); }, "remote_catalog_incomplete", 1},
      {"a cursor seen two pages before",
       [&](std::size_t page) { return cursor_page(page == 3 ? "c1" : "c" + std::to_string(page)); },
       "remote_catalog_incomplete", 3},
      {"has_more as a string ends it",
       [](std::size_t) { return std::string(R"({"has_more":"true","next_cursor":"n"})"); }, "ok", 1},
      {"never ending", [&](std::size_t page) { return cursor_page("c" + std::to_string(page)); },
       "remote_catalog_incomplete", kCataloguePageLimit},
  };
  for (const auto& c : cases) {
    script = std::make_shared<Script>();
    // Pages are counted apart from the script's calls, because the status and application calls
    // are in that number too.
    std::size_t pages = 0;
    script->answer = [&](const std::string& method, const json::Value&, std::size_t) -> Result<json::Value> {
      if (method == "bootstrap") return status_with(R"({"p":true})");
      if (method == "mcp.list") return json::Value(json::Array{});
      return parsed(c.page(++pages));
    };
    auto record = runtime.block_on(host_capabilities(calls_of(script), json::Value(nullptr)));
    EXPECT_EQ(record ? std::string("ok") : record.error().code, c.expected) << c.name;
    // The count shows where the paging stopped, which the shared failure code alone does not tell.
    EXPECT_EQ(pages, c.model_calls) << c.name;
  }
}

TEST_F(CatalogueFixture, RunCatalogueStopsQuietly) {
  struct Case {
    std::string name;
    std::function<Result<json::Value>(std::size_t page)> page;
    std::string expected;
    std::size_t calls;
  };
  // An empty expectation means that the items are not compared, just the number of calls. A
  // repeated cursor ends the list after the second page and keeps both pages, where the capability
  // record fails instead. A null model still becomes an object with its provider. A failed page
  // discards the pages read before it.
  const std::vector<Case> cases = {
      {"always more", [](std::size_t page) -> Result<json::Value> {
         return parsed(R"({"models":[{"id":"m)" + std::to_string(page) + R"("}],"has_more":true,"next_cursor":"c)" +
                      std::to_string(page) + R"("})");
       },
       "", kModelPageLimit},
      {"the same cursor twice", [](std::size_t) -> Result<json::Value> {
         return parsed(R"({"models":[null],"has_more":true,"next_cursor":"same"})");
       },
       R"([{"provider":"p"},{"provider":"p"}])", 2},
      {"a failed third page fails it all", [](std::size_t page) -> Result<json::Value> {
         if (page == 3) return Error::coded("remote_host_call_timeout");
         return parsed(R"({"items":[{"id":"a"}],"has_more":true,"next_cursor":"c)" + std::to_string(page) + R"("})");
       },
       "remote_host_call_timeout", 3},
  };
  for (const auto& c : cases) {
    // The script is a member of the fixture, so the calls of the last case are still there for the
    // check after the loop.
    script = std::make_shared<Script>();
    // In this test the call number serves as the page number, since host_models makes no calls but
    // those for its pages.
    script->answer = [&](const std::string&, const json::Value&, std::size_t call) { return c.page(call); };
    auto items = runtime.block_on(host_models(calls_of(script), "p"));
    if (!c.expected.empty()) {
      EXPECT_EQ(outcome(items), c.expected) << c.name;
    }
    EXPECT_EQ(script->calls.size(), c.calls) << c.name;
  }
  // The second page asks with the first page's cursor.
  EXPECT_EQ(script->calls[1].second, R"({"provider":"p","cursor":"c1"})");
}

TEST(RemoteCapabilities, OverTheLimitEveryDescriptionIsCleared) {
  // A record of `size` compact bytes: one long description and one short one.
  const auto record_of = [](std::size_t size, std::size_t model_bytes = 0) {
    json::Object record;
    record["models"] = json::Array{json::Value(std::string(model_bytes, 'm'))};
    json::Array tools;
    tools.emplace_back(json::Object{{"id", "a"}, {"name", "n"}, {"description", "x"}});
    tools.emplace_back(json::Object{{"id", "b"}, {"name", "n"}, {"description", ""}});
    record["applications"] = json::Array{json::Object{{"tools", std::move(tools)}}};
    // The record is measured with the second description still empty, which gives the bytes that
    // everything else takes.
    const std::size_t base = json::to_string(json::Value(record)).size();
    auto& described = record["applications"].get_array()[0].get_object()["tools"].get_array()[1].get_object();
    // Each "d" adds one byte, so the record comes out at exactly the size asked for. The size must
    // not be below the base, as the unsigned subtraction would wrap round to a huge length.
    described["description"] = std::string(size - base, 'd');
    return record;
  };
  // Gives the length of each description followed by a comma, so "0,0," means that both tools are
  // still there with empty texts.
  const auto descriptions = [](const json::Object& record) {
    std::string out;
    for (const auto& tool : record.at("applications").get_array()[0].get_object().at("tools").get_array()) {
      out += std::to_string(tool.get_object().at("description").get_string().size()) + ",";
    }
    return out;
  };
  const auto exact = limit_capabilities(record_of(kCapabilitiesLimit));
  ASSERT_TRUE(exact);
  // A record of exactly the limit is still allowed, and its length is unchanged.
  EXPECT_EQ(json::to_string(json::Value(*exact)).size(), kCapabilitiesLimit);
  const auto over = limit_capabilities(record_of(kCapabilitiesLimit + 1));
  ASSERT_TRUE(over);
  // A single byte too many empties both descriptions, the short "x" included, although cutting one
  // "d" would have been enough.
  EXPECT_EQ(descriptions(*over), "0,0,");
  // The model text alone takes up the whole limit, so clearing the descriptions cannot bring the
  // record under it and the call fails. The 200 bytes on top leave room for the rest of the
  // record.
  EXPECT_EQ(outcome(limit_capabilities(record_of(kCapabilitiesLimit + 200, kCapabilitiesLimit))),
            "remote_capabilities_too_large");
}

TEST(RemoteCapabilities, ApplicationsHoldOnlyGrantedToolsWithTheirSummaries) {
  // Server s2 has a tool that is not granted, s3 has no tools, and "junk" is no object. The three
  // are left out without a failure.
  const auto servers = parsed(
      R"([{"id":"s1","tools":[{"id":"t1","description":"\n  \r\n  first line  \r\nsecond"},{"id":"t2","name":"x"}]},)"
      R"({"id":"s2","tools":[{"id":"t3"}]},"junk",{"id":"s3"}])");
  // A missing name is written as null. The description shrinks to its first line that is not
  // blank, with the spaces and the carriage return around it removed.
  EXPECT_EQ(json::to_string(json::Value(granted_applications(servers, {"t1"}))),
            R"([{"id":"s1","tools":[{"id":"t1","name":null,"description":"first line"}]}])");
  // A server without a granted tool is not listed, so granting no tools gives no applications.
  EXPECT_TRUE(granted_applications(servers, {}).empty());
  const std::string exact(kSummaryLength, 'a');
  EXPECT_EQ(tool_summary(exact), exact);
  // One character over the length is cut off and an ellipsis put in its place, so the result is
  // kSummaryLength letters plus the ellipsis. The é takes two bytes in UTF-8 and must not be
  // split.
  EXPECT_EQ(tool_summary(exact + "é"), exact + "\u2026");
  EXPECT_EQ(tool_summary(" \n\t\n"), "");
}

}  // namespace
}  // namespace kovra::runtime::remote_host
