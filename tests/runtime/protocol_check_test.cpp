// Which requests the protocol document accepts, family by family, and how the request check
// chooses between the host contract and the protocol document.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/json_schema.hpp"
#include "kovra/runtime/protocol/schema.hpp"
#include "kovra/runtime/rpc/check_request.hpp"

namespace kovra::runtime {
namespace {

// Turns pairs of method name and params text into whole request values and compares the protocol
// validator's answer with the one each row expects. The family tables all go through expect_table,
// which asks the validator in two ways. Records without a request of their own, and the computer
// steps, are judged by small schemas that refer into the same document's $defs. The last tests
// move up to the request checker: which contract it picks for a method, when it first asks for the
// protocol validator, and what a refusal reports. The tables assemble JSON from text fragments, so
// commas and closing braces are split between a fragment and its rows.
struct Case {
  std::string_view method;
  std::string params;
  bool accepted;
};

// The hyphenated lowercase form. Some rows use a run of hyphens or bare hex digits in its place,
// to show which fields check the UUID form and which accept other text.
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
// A complete grant that the document accepts, as the first run.start row shows. Rows expecting a
// refusal lean on that: in the run.grant row with expected_revision 0, the revision is the one
// thing wrong.
const std::string kGrant =
    R"({"version":3,"revision":1,"mode":"supervised","origins":[],"desktop":false,"mcp_tools":[]})";

// The piece may be longer than one character, so n counts pieces and not characters: repeat("ab",
// 32) is 64 characters long. A piece that ends in a comma leaves a trailing comma, which the
// caller follows with one last element.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}
// The two-byte letter shows that limits count characters. A prompt of text(30000) is 60000 bytes
// and must still pass, while text(30001) must not; a limit counted in bytes would refuse both.
std::string text(std::size_t n) { return "\"" + repeat("é", n) + "\""; }  // n characters, 2n bytes

// Runs a table through the process validator and checks that the branch found by name answers
// as the whole document does.
void expect_table(const std::vector<Case>& cases) {
  const auto& v = protocol::validator();
  for (const auto& c : cases) {
    auto params = json::parse(c.params);
    // Text that does not parse is a mistake in the table, not a refusal by the schema, so it must
    // not pass for one. The assertion leaves this helper, which skips the table's remaining rows.
    ASSERT_TRUE(params) << c.params;
    // The id is the same valid one for all rows, so the answer depends on method and params. The
    // parsed params are moved away here; the messages below print the row's text instead.
    rpc::ParsedRequest request{"r1", std::string(c.method), std::move(params).value()};
    const json::Value value = rpc::request_value(request);
    // Both lines expect the same answer. If the branch and the whole document disagree, exactly
    // one of them fails, and the "whole document" prefix tells which.
    EXPECT_EQ(v.accepts(value), c.accepted) << c.method << " " << c.params;
    EXPECT_EQ(v.compiled().is_valid(value), c.accepted) << "whole document: " << c.method << " " << c.params;
  }
}

TEST(ProtocolCheck, RunRecords) {
  // A fragment without outer braces or a final comma. Each row opens the object, appends its own
  // members with a leading comma and closes it, so a row can leave out one member and keep the
  // rest valid.
  const std::string start_base = R"("client_request_id":")" + kUuid + R"(","permissions":)" + kGrant;
  // An expected_revision of 4294967296 is 2 to the power 32 and passes, so the document does not
  // hold revisions to 32 bits. Zero is refused there, yet a generation of 0 in run.resume is
  // accepted.
  expect_table({
      {"run.start", "{" + start_base + R"(,"conversation_id":null,"prompt":"hi"})", true},
      {"run.start", "{" + start_base + R"(,"prompt":"hi"})", false},  // conversation_id must be on the wire
      {"run.start", "{" + start_base + R"(,"conversation_id":null,"prompt":)" + text(30000) + "}", true},
      {"run.start", "{" + start_base + R"(,"conversation_id":null,"prompt":)" + text(30001) + "}", false},
      {"run.start", "{" + start_base + R"(,"conversation_id":null,"prompt":""})", false},
      {"run.start", "{" + start_base + R"(,"conversation_id":null,"prompt":"hi","settings":null})", false},
      {"run.start", "{" + start_base + R"(,"conversation_id":null,"prompt":"hi","extra":1})", false},
      {"run.start",
       "{" + start_base +
           R"(,"conversation_id":null,"prompt":"hi","settings":{"provider":"openai","model":"m","locale":"vi"}})",
       true},
      {"run.model",
       R"({"run_id":"------------------------------------","settings":{"provider":"openai","model":"","locale":"en"}})",
       true},
      {"run.lookup", R"({"client_request_id":"------------------------------------"})", true},
      {"run.cancel", R"({"run_id":"------------------------------------"})", false},
      {"run.cancel", R"({"run_id":")" + kUuid + R"("})", true},
      {"run.input", R"({"run_id":"r","client_request_id":"c","kind":"follow_up","text":)" + text(20000) + "}", true},
      {"run.input", R"({"run_id":"r","client_request_id":"c","kind":"Steer","text":"x"})", false},
      {"run.input", R"({"run_id":"r","client_request_id":"c","kind":"steer","text":)" + text(20001) + "}", false},
      {"run.grant", R"({"run_id":"r","expected_revision":0,"permissions":)" + kGrant + "}", false},
      {"run.grant", R"({"run_id":"r","expected_revision":4294967296,"permissions":)" + kGrant + "}", true},
      {"events.list", R"({"after":0})", true},
      {"events.list", R"({"after":-1})", false},
      {"events.list", R"({"after":1.5})", false},
      {"remote.outbox", R"({"after":5.0})", true},  // the document's integer takes 5.0; the reader refuses it
      {"run.resume", R"({"run_id":"r","request_id":"q","generation":0})", true},
      {"run.resume", R"({"run_id":"r","request_id":"q","generation":0,"more":true})", false},
  });
}

TEST(ProtocolCheck, ConversationRecords) {
  const std::string id = R"("id":")" + kUuid + "\"";
  // Ends in a comma, unlike the id fragment above, so a row has to put a member straight after it.
  // The rows add expected_updated_at, which may be empty, and the payload, whose members are
  // checked too: an unknown one such as color is refused.
  const std::string update = R"("id":"c","client_request_id":"r","kind":"conversation.rename",)";
  expect_table({
      {"conversation.list", "{}", true},
      {"conversation.list", R"({"project_id":""})", false},
      {"conversation.list", R"({"project_id":null})", true},
      {"conversation.page", R"({"before":["a"]})", false},
      {"conversation.page", R"({"before":["a","b","c"]})", false},
      {"conversation.page", R"({"before":[)" + text(100) + "," + text(100) + "]}", true},
      {"conversation.page", R"({"limit":0})", false},
      {"conversation.page", R"({"limit":101})", false},
      {"conversation.get", R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", true},
      {"conversation.get", R"({"id":"{0f8fad5b-d9cb-469f-a165-70867728950e}"})", false},
      {"conversation.get", R"({"id":"0f8fad5bd9cb469fa16570867728950e"})", false},
      {"conversation.update", "{" + update + R"("expected_updated_at":"","payload":{"archived":true}})", true},
      {"conversation.update", "{" + update + R"("expected_updated_at":"t","payload":{"title":)" + text(256) + "}}",
       false},
      {"conversation.update", "{" + update + R"("expected_updated_at":"t","payload":{"color":1}})", false},
      {"conversation.results", "{" + id + R"(,"before":0})", false},
      {"conversation.results", "{" + id + R"(,"before":null})", true},
      {"conversation.execution", R"({"id":"anything at all"})", true},
      {"conversation.fork", "{" + id + "}", true},
      {"agent.stop", R"({"conversation_id":")" + kUuid + "\"}", true},
  });
}

TEST(ProtocolCheck, SubmissionAndApprovalRecords) {
  // Leaves out conversation_id on purpose. The first row closes the object as it stands and is
  // refused; the second adds the member as null and passes, so a caller has to say openly that
  // there is no conversation yet.
  const std::string submit = R"("prompt":"p","submission_id":")" + kUuid + R"(","permissions":)" + kGrant;
  // 32 hex digits and the first four again, which gives a UUID's length of 36 without its hyphens.
  // Fields that accept it do not check the hyphenated form: the retry ids do accept it,
  // submission.get does not. Dropping the first digit leaves 35 characters, which host_id refuses.
  const std::string hex36 = "0f8fad5bd9cb469fa16570867728950e0f8f";
  // approval.forget may name nothing at all, through empty params or a null entry, but an entry
  // that is given must be complete: an empty id is refused. An origin id may have 2048 characters
  // and not 2049. Words with a fixed set of values are matched by case, so "always" passes and
  // "Task" does not.
  expect_table({
      {"conversation.submit", "{" + submit + "}", false},
      {"conversation.submit", "{" + submit + R"(,"conversation_id":null})", true},
      {"conversation.submit", "{" + submit + R"(,"conversation_id":null,"kind":"steer"})", true},
      {"conversation.submission.retry", R"({"submission_id":")" + hex36 + R"(","attempt_id":")" + hex36 + "\"}", true},
      {"conversation.submission.get", R"({"submission_id":")" + hex36 + "\"}", false},
      {"conversation.resource.save", R"({"conversation_id":")" + hex36 + R"(","id":")" + hex36 + R"(","host_id":null})",
       true},
      {"conversation.resource.save",
       R"({"conversation_id":")" + hex36 + R"(","id":")" + hex36 + R"(","host_id":")" + hex36.substr(1) + "\"}", false},
      {"approval.resolve", R"({"approval_id":")" + kUuid + R"(","approved":false,"remember":"always"})", true},
      {"approval.resolve", R"({"approval_id":")" + kUuid + R"(","approved":true,"remember":"Task"})", false},
      {"approval.forget", "{}", true},
      {"approval.forget", R"({"entry":null})", true},
      {"approval.forget", R"({"entry":{"kind":"app","id":"","group":"text"}})", false},
      {"approval.forget", R"({"entry":{"kind":"origin","id":)" + text(2049) + R"(,"group":"open"}})", false},
      {"approval.forget", R"({"entry":{"kind":"origin","id":)" + text(2048) + R"(,"group":"open"}})", true},
      {"control.stop_shortcut", R"({"accelerator":"F1"})", false},
      {"control.stop_shortcut", "{}", true},
      {"approval.remembered", "{}", true},
      {"approval.remembered", R"({"x":1})", false},
  });
}

TEST(ProtocolCheck, PermissionsRecord) {
  // Fixes version 3 and the scoped mode and closes both objects, so the members passed in must not
  // end in a comma. The row for version 2 cannot use it and spells out its whole params.
  auto grant = [](std::string_view members) {
    return R"({"run_id":"r","expected_revision":1,"permissions":{"version":3,"mode":"scoped",)" + std::string(members) +
           "}}";
  };
  const std::string base = R"("revision":1,"origins":[],"desktop":true,"mcp_tools":[])";
  std::string origins33 = "[";
  // The 33 origins run from "o0" to "o32" and are all different. The row is therefore refused for
  // their number and not for a repeat, which has a row of its own with two equal origins.
  for (int i = 0; i < 33; ++i) origins33 += (i ? ",\"o" : "\"o") + std::to_string(i) + "\"";
  origins33 += "]";
  // The members in base are enough, and taking origins away from them is refused. The shell,
  // network, preview and workspace members are optional, but once present their values are
  // checked: "Host" with a capital fails, and an attachment needs a name that is not empty and a
  // kind such as "directory", not "folder".
  expect_table({
      {"run.grant", grant(base), true},
      {"run.grant", grant(R"("revision":1,"desktop":true,"mcp_tools":[])"), false},
      {"run.grant", grant(R"("revision":0,"origins":[],"desktop":true,"mcp_tools":[])"), false},
      {"run.grant", grant(R"("revision":4294967296,"origins":[],"desktop":true,"mcp_tools":[])"), true},
      {"run.grant", grant(R"("revision":1,"origins":)" + origins33 + R"(,"desktop":true,"mcp_tools":[])"), false},
      {"run.grant", grant(R"("revision":1,"origins":["a","a"],"desktop":true,"mcp_tools":[])"), false},
      {"run.grant", grant(base + R"(,"shell":"Host")"), false},
      {"run.grant", grant(base + R"(,"shell":"sandbox","network":true,"keep_preview":false,"workspace":null)"), true},
      {"run.grant", grant(base + R"(,"attachments":[{"path":"/a","name":"","kind":"file"}])"), false},
      {"run.grant", grant(base + R"(,"attachments":[{"path":"/a","name":"a","kind":"folder"}])"), false},
      {"run.grant", grant(base + R"(,"attachments":[{"path":"/a","name":"a","kind":"directory"}])"), true},
      {"run.grant", R"({"run_id":"r","expected_revision":1,"permissions":{"version":2,"mode":"scoped",)" + base + "}}",
       false},
  });
}

TEST(ProtocolCheck, SettingsAndProviderRecords) {
  // The extra text goes in before the closing brace, so it is either empty or starts with a comma.
  // Rows that vary the provider, model or locale write the whole object themselves.
  auto settings = [](std::string_view extra) {
    return R"({"provider":"anthropic","model":"claude","locale":"en")" + std::string(extra) + "}";
  };
  expect_table({
      {"settings.save", settings(""), true},
      {"settings.save", settings(R"(,"image_generation":{"model":"m"})"), false},
      {"settings.save", settings(R"(,"web_search":{})"), true},
      {"settings.save", settings(R"(,"web_search":{"max_uses":101})"), false},
      {"settings.save", settings(R"(,"reasoning_effort":null,"max_iterations":120,"max_output_tokens":256)"), true},
      {"settings.save", settings(R"(,"max_iterations":121)"), false},
      {"settings.save", settings(R"(,"context_window":4095)"), false},
      {"settings.save", settings(R"(,"provider_account":"")"), false},
      {"settings.save", settings(R"(,"provider_account":"a\u0001")"), false},
      {"settings.save", R"({"provider":"openai","model":"a::b","locale":"vi"})", false},
      {"settings.save", R"({"provider":"openai","model":"a:b","locale":"vi"})", true},
      {"settings.save", R"({"provider":"openai","model":"a\nb","locale":"vi"})", false},
      {"settings.save", R"({"provider":"OpenAI","model":"","locale":"vi"})", false},
      {"settings.save", R"({"provider":"openai","model":"","locale":"fr"})", false},
      {"settings.save", R"({"provider":"openai","locale":"vi"})", false},
      {"capabilities.save", R"({"browser":true,"computer":false})", true},
      {"capabilities.save", R"({"browser":true})", false},
      {"provider.models", R"({"provider":"groq","key":null})", true},
      {"provider.capabilities", R"({"provider":"xai","model":""})", false},
      {"credential.save", R"({"provider":"mistral","key":""})", false},
  });
}

TEST(ProtocolCheck, BrowserProcessAndFileRecords) {
  std::string paths65 = "[";
  // The first element goes without a comma and the other 64 bring one in front, which gives 65
  // paths in a valid array.
  for (int i = 0; i < 65; ++i) paths65 += i ? ",\"p\"" : "\"p\"";
  paths65 += "]";
  // A null offset in process.log is accepted like a value, a negative one is refused. The browser
  // mode is matched by case, and a mode without a channel is not enough.
  expect_table({
      {"browser.connect", R"({"mode":"dedicated","channel":"chrome"})", true},
      {"browser.connect", R"({"mode":"Dedicated","channel":"chrome"})", false},
      {"browser.connect", R"({"mode":"pane"})", false},
      {"process.log", R"({"id":"p","offset":null})", true},
      {"process.log", R"({"id":"p","offset":-1})", false},
      {"process.stop", R"({"id":""})", false},
      {"file.exists", R"({"conversation_id":"c","paths":)" + paths65 + "}", false},
      {"file.open", R"({"conversation_id":"c","path":"/x"})", true},
  });
}

// Paging has two forms. The first page is asked for by offset 0 alone, and offset 1 alone is
// refused. A later page needs tree_cursor together with observation_id and takes no offset, not
// even 0. References from an earlier look follow the same idea: a search with window_ref passes
// once observation_id is there too.
TEST(ProtocolCheck, DesktopObserveRecord) {
  // A search needs something to look for: a name or a role passes, a limit alone does not. It does
  // not go with the visual projection or with an image format. A region and a display_ref exclude
  // each other, and a region of width 0 is refused. display_ref passes with the combined
  // projection but not with the semantic one.
  expect_table({
      {"native.observe", "{}", true},
      {"native.observe", R"({"semantic_page":{}})", false},
      {"native.observe", R"({"projection":"semantic","semantic_page":{"offset":0}})", true},
      {"native.observe", R"({"projection":"semantic","semantic_page":{"offset":1}})", false},
      {"native.observe", R"({"projection":"auto","semantic_page":{"tree_cursor":"t"}})", false},
      {"native.observe", R"({"projection":"auto","semantic_page":{"tree_cursor":"t","observation_id":"o"}})", true},
      {"native.observe", R"({"projection":"auto","semantic_page":{"tree_cursor":"t","observation_id":"o","limit":4}})",
       true},
      {"native.observe", R"({"projection":"auto","semantic_page":{"tree_cursor":"t","observation_id":"o","offset":0}})",
       false},
      {"native.observe", R"({"semantic_search":{"name":"OK"},"format":"png"})", false},
      {"native.observe", R"({"semantic_search":{"role":"button"}})", true},
      {"native.observe", R"({"semantic_search":{"limit":3}})", false},
      {"native.observe", R"({"semantic_search":{"name":"OK","window_ref":"w"}})", false},
      {"native.observe", R"({"semantic_search":{"name":"OK","window_ref":"w","observation_id":"o"}})", true},
      {"native.observe", R"({"projection":"visual","semantic_search":{"name":"OK"}})", false},
      {"native.observe", R"({"display_ref":"d","region":{"observation_id":"o","x":0,"y":0,"width":1,"height":1}})",
       false},
      {"native.observe", R"({"projection":"combined","display_ref":"d"})", true},
      {"native.observe", R"({"projection":"semantic","display_ref":"d"})", false},
      {"native.observe", R"({"region":{"observation_id":"o","x":0,"y":0,"width":0,"height":1}})", false},
      {"native.observe",
       R"({"projection":"semantic","region":{"observation_id":"o","x":0,"y":0,"width":2,"height":1}})", false},
      {"native.observe",
       R"({"projection":"visual","read_text":{"observation_id":"o","target_ref":"t","source":"text"}})", false},
      {"native.observe", R"({"read_text":{"observation_id":"o","target_ref":"t","source":"text","limit":4096}})", true},
  });
}

TEST(ProtocolCheck, ProjectSkillMcpAndGithubRecords) {
  const std::string cid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The transport is put in as a JSON object, not as quoted text. The extra text lands after the
  // brace that closes config, so secrets sit beside config and not inside it. Like the settings
  // helper, it expects a leading comma or nothing.
  auto save = [&](std::string_view id, std::string_view transport, std::string_view extra) {
    return R"({"config":{"id":")" + std::string(id) + R"(","name":"n","revision":"1","transport":)" +
           std::string(transport) + "}" + std::string(extra) + "}";
  };
  const std::string http = R"({"transport":"streamable_http","endpoint":"https://x"})";
  std::string ids33 = "[";
  // Keeps the first 34 characters of the id and replaces the last two with a padded number, so 7
  // gives an ending of "07" and 32 gives "32". Decimal digits are hex digits too, so all 33 ids
  // are well formed and different, and their number is what gets refused.
  for (int i = 0; i < 33; ++i)
    ids33 += (i ? ",\"" : "\"") + cid.substr(0, 34) + (i < 10 ? "0" : "") + std::to_string(i) + "\"";
  ids33 += "]";
  // Each transport brings its own members: a stdio command alone is refused, one with cwd and args
  // passes, and an HTTP endpoint beside a command is refused. Secrets may be left out but not
  // null, whereas the name in project.update may be null but not empty. Choosing no connection at
  // all is valid; choosing the same one twice is not.
  expect_table({
      {"mcp.add", save(cid, http, ""), true},
      {"mcp.add", save(cid, http, R"(,"secrets":null)"), false},
      {"mcp.add", save(cid, http, R"(,"secrets":{"auth_method":"oauth","headers":{"a":"b"}})"), true},
      {"mcp.add", save("0f8fad5b-d9cb-469f-a165-70867728950g", http, ""), false},
      {"mcp.add", save(cid, R"({"transport":"stdio","command":"c"})", ""), false},
      {"mcp.add", save(cid, R"({"transport":"stdio","command":"c","cwd":"/","args":["a"]})", ""), true},
      {"mcp.add", save(cid, R"({"transport":"streamable_http","endpoint":"e","command":"c"})", ""), false},
      {"mcp.add", save(cid, R"({"transport":"websocket","endpoint":"e"})", ""), false},
      {"mcp.choose", R"({"connection_ids":[]})", true},
      {"mcp.choose", R"({"connection_ids":[")" + cid + R"(",")" + cid + "\"]}", false},
      {"mcp.choose", R"({"connection_ids":)" + ids33 + "}", false},
      {"mcp.detail", R"({"identifier":"system:github"})", true},
      {"mcp.detail", R"({"identifier":"other:github"})", false},
      {"skill.git.install", R"({"operation_id":"o","skill_ids":["a","a"]})", false},
      {"skill.git.install", R"({"operation_id":"o","skill_ids":["a","b"]})", true},
      {"project.update", R"({"id":"p","expected_revision":0,"client_request_id":"c"})", false},
      {"project.update", R"({"id":"p","expected_revision":3,"client_request_id":"c","name":null})", true},
      {"project.update", R"({"id":"p","expected_revision":3,"client_request_id":"c","name":""})", false},
      {"github.account.set", R"({"token":""})", false},
      {"github.account.machine", R"({"enabled":true})", true},
      {"mcp.list", "{}", true},
      {"mcp.list", R"({"a":null})", false},
  });
}

TEST(ProtocolCheck, StudioAndSurfaceRecords) {
  const std::string id = R"("id":")" + kUuid + "\"";
  // A folder key starts with a lowercase letter: "docs_2" passes, "2docs" and "Docs" fail. The
  // last key is "a" with 32 more letters, 33 characters in all, and is too long. A null rect is
  // accepted for a surface, but a rect that is given may not have a width of 0.
  expect_table({
      {"studio.uninstall", "{" + id + "}", true},
      {"studio.settings.set", "{" + id + "}", true},
      {"studio.settings.set", "{" + id + R"(,"desktop":{"mode":"detached","context":null},"values":{"a":null}})", true},
      {"studio.settings.set", "{" + id + R"(,"desktop":{"mode":"floating"}})", false},
      {"studio.folder.revoke", "{" + id + R"(,"key":"docs_2"})", true},
      {"studio.folder.revoke", "{" + id + R"(,"key":"2docs"})", false},
      {"studio.folder.revoke", "{" + id + R"(,"key":"Docs"})", false},
      {"studio.folder.revoke", "{" + id + R"(,"key":"a)" + repeat("b", 32) + "\"}", false},
      {"studio.github.resolve", R"({"repository":"ab"})", false},
      {"studio.github.resolve", R"({"repository":"a/b","ref":null})", true},
      {"studio.surface.place", "{" + id + R"(,"rect":{"x":0,"y":0,"width":0,"height":5}})", false},
      {"studio.surface.place", "{" + id + R"(,"rect":null})", true},
      {"studio.connection.set", "{" + id + R"(,"key":"api","secret":""})", false},
      {"studio.version.restore", "{" + id + R"(,"seq":1})", true},
      {"studio.environment", R"({"locale":"vi","theme":"dark"})", true},
      {"cloud.website.navigate", R"({"grant":")" + kUuid + R"(","action":"reload"})", true},
  });
}

TEST(ProtocolCheck, RemoteAccountAndCloudRecords) {
  // 64 lowercase hex characters. The same length in uppercase is refused further down, so a
  // fingerprint has to be written in lowercase before it is sent.
  const std::string fp = repeat("ab", 32);
  // The refused business_id 9007199254740992 is 2 to the power 53, the point from which a double
  // no longer tells all neighbouring integers apart. The attachments row joins 20 paths and one
  // more, so 21 are refused. Revision bounds differ by method: remote.validate takes -1,
  // device.approval.resolve refuses 0. A website_status request may not carry another operation's
  // deployment_id.
  expect_table({
      {"remote.finish", R"({"command_id":"c","result":[1,2]})", true},
      {"remote.finish", R"({"command_id":"c","result":null})", true},
      {"remote.finish", R"({"result":3})", false},
      {"remote.control", R"({"action":"draft.delete"})", false},
      {"remote.control", R"({"action":"overview.watch","value":null})", true},
      {"remote.validate", R"({"grant_revision":-1,"permissions":{}})", true},
      {"device.approval.resolve",
       R"({"id":"------------------------------------","fingerprint":")" + fp +
           R"(","grant_revision":1,"approved":true})",
       true},
      {"device.approval.resolve",
       R"({"id":"------------------------------------","fingerprint":")" + repeat("AB", 32) +
           R"(","grant_revision":1,"approved":true})",
       false},
      {"device.approval.resolve",
       R"({"id":"------------------------------------","fingerprint":")" + fp +
           R"(","grant_revision":0,"approved":true})",
       false},
      {"cloud.request", R"({"operation":"bootstrap"})", true},
      {"cloud.request", R"({"operation":"teleport"})", false},
      {"cloud.request", R"({"operation":"send","permission_mode":"full_access"})", false},
      {"cloud.workspace", R"({"business_id":1,"request":{"operation":"website_status","website_id":2}})", true},
      {"cloud.workspace",
       R"({"business_id":1,"request":{"operation":"website_status","website_id":2,"deployment_id":3}})", false},
      {"cloud.workspace", R"({"business_id":9007199254740992,"request":{"operation":"access"}})", false},
      {"cloud.workspace",
       R"({"business_id":1,"request":{"operation":"website_environment_save","website_id":2,"variable":{"name":"9X",)"
       R"("scope":"server","is_sensitive":true,"is_enabled":true}}})",
       false},
      {"cloud.workspace",
       R"({"business_id":1,"request":{"operation":"website_environment_save","website_id":2,)"
       R"("variable":{"name":"API_KEY","scope":"server","is_sensitive":true,"is_enabled":true}}})",
       true},
      {"cloud.workspace",
       R"({"business_id":1,"request":{"operation":"schedule_create","agent_id":1,"draft":{"instruction":"i",)"
       R"("timezone":"UTC","schedule_kind":"recurring","recurrence_day_of_month":32}}})",
       false},
      {"attachments.resolve", R"({"paths":[)" + repeat("\"p\",", 20) + R"("p"]})", false},
      {"attachments.thumbnail", R"({"size":"preview","attachment_id":null})", true},
      {"account.business", R"({"business_id":0})", false},
  });
}

// A table over the computer step forms: each form excludes the others.
TEST(ProtocolCheck, ComputerStepFormsExcludeOneAnother) {
  // All definitions are copied into the new document because the sequence may refer to others by
  // "#/$defs/" paths, and these are resolved inside the document being compiled.
  const auto& defs = protocol::validator().document().at("$defs").get_object();
  json::Object document;
  document.emplace("$defs", defs);
  document.emplace("$ref", "#/$defs/ComputerSequence");
  auto schema = json_schema::Schema::compile(document);
  ASSERT_TRUE(schema);
  struct Step {
    std::string json;
    bool accepted;
  };
  // For keys, a window command needs its intent and a window_ref: Alt+Tab passes with both and
  // fails without them, and Enter may not claim the intent. For typing, a line feed is allowed
  // while tab, carriage return and U+0085 are not, and expected_selection must be present even
  // when it is null. For semantic steps the operation decides the members: invoke needs
  // action_index and focus refuses it, and set_value needs expected_value, which may be empty.
  const std::vector<Step> steps = {
      {R"({"kind":"key","text":"Enter"})", true},
      {R"({"kind":"key","text":"Enter","intent":"window_command"})", false},
      {R"({"kind":"key","text":"Alt+Tab","window_ref":"w","intent":"window_command"})", true},
      {R"({"kind":"key","text":"Alt+Tab"})", false},
      {R"({"kind":"key","chord":{"key":"k","modifiers":["Control","Shift"]}})", true},
      {R"({"kind":"key","chord":{"key":"k","modifiers":["Control","Control"]}})", false},
      {R"({"kind":"key","chord":{"key":"k","modifiers":[]},"window_ref":null})", false},
      {R"({"kind":"type","text":"line\nnext","expected_selection":null})", true},
      {R"({"kind":"type","text":"a\tb","expected_selection":null})", false},
      {R"({"kind":"type","text":"a\rb","expected_selection":null})", false},
      {R"({"kind":"type","text":"a\u0085b","expected_selection":null})", false},
      {R"({"kind":"type","text":"abc"})", false},
      {R"({"kind":"click","x":1,"y":2,"text":null,"intent":"activate_window"})", true},
      {R"({"kind":"click","x":-1,"y":2,"text":null})", false},
      {R"({"kind":"click","x":1,"y":2,"text":null,"target_region":[0,0,10,4294967296]})", false},
      {R"({"kind":"drag","x":1,"y":2,"text":null,"destination":[3,4]})", true},
      {R"({"kind":"drag","x":1,"y":2,"text":null,"destination":[3,4],"intent":"activate_window"})", false},
      {R"({"kind":"scroll","x":1,"y":2,"text":"down","distance":5000})", true},
      {R"({"kind":"scroll","x":1,"y":2,"text":"left"})", false},
      {R"({"kind":"semantic","target_ref":"t","operation":"focus"})", true},
      {R"({"kind":"semantic","target_ref":"t","operation":"focus","action_index":0})", false},
      {R"({"kind":"semantic","target_ref":"t","operation":"invoke"})", false},
      {R"({"kind":"semantic","target_ref":"t","operation":"invoke","action_index":31})", true},
      {R"({"kind":"semantic","target_ref":"t","operation":"set_value","value":"v"})", false},
      {R"({"kind":"semantic","target_ref":"t","operation":"set_value","value":"v","expected_value":""})", true},
      {R"({"kind":"semantic","target_ref":"t","operation":"set_window_bounds","bounds":{"x":-5,"y":0,"width":1,)"
       R"("height":1}})",
       true},
      {R"({"kind":"semantic","target_ref":"t","operation":"restore_window","bounds":{"x":0,"y":0,"width":1,)"
       R"("height":1}})",
       false},
  };
  for (const auto& step : steps) {
    // Every step is the single action of an otherwise constant sequence, so the answer depends on
    // the form of the step.
    auto value = json::parse(R"({"observation_id":"o","actions":[)" + step.json + "]}");
    ASSERT_TRUE(value) << step.json;
    EXPECT_EQ(schema.value().is_valid(value.value()), step.accepted) << step.json;
  }
  // Eight steps with trailing commas and a ninth without one. All are the same plain key press, so
  // this tests the length of the list.
  auto nine = json::parse(R"({"observation_id":"o","actions":[)" + repeat(R"({"kind":"key","text":"Tab"},)", 8) +
                          R"({"kind":"key","text":"Tab"}]})");
  EXPECT_FALSE(schema.value().is_valid(nine.value()));
}

// Records that no request carries bind their producers; checked here against their entries.
TEST(ProtocolCheck, ReplyEventAndToolRecords) {
  const auto& defs = protocol::validator().document().at("$defs").get_object();
  // Compiles a schema that consists of one reference to the named record, so any entry under $defs
  // can be tested without a request around it.
  auto accepts = [&](std::string_view record, const std::string& text) {
    json::Object document;
    document.emplace("$defs", defs);
    document.emplace("$ref", "#/$defs/" + std::string(record));
    auto schema = json_schema::Schema::compile(document);
    auto value = json::parse(text);
    if (!schema || !value) {
      // Without this failure, a misspelt record name or broken JSON would return false and quietly
      // satisfy the rows that expect a refusal. It is not a fatal assertion because those return
      // nothing, and this lambda has to return a bool.
      ADD_FAILURE() << record << ": " << text;
      return false;
    }
    return schema.value().is_valid(value.value());
  };
  const std::string evidence = R"({"id":"i","sequence":1,"tool":"exec","outcome":"ok","run_id":"r"})";
  const std::string summary =
      R"({"goal":"g","constraints_and_decisions":[],"completed":[],"in_progress_and_blocked":[],"next_steps":[],)"
      R"("resources":[],"exact_details_and_refs":[]})";
  // Left without its closing brace, so a row can close it at once or first add a member such as
  // retention.
  const std::string checkpoint =
      R"({"version":1,"id":"c","previous_id":null,"from_sequence":0,"through_sequence":9,"first_kept_sequence":10,)"
      R"("model":"m","provider":"p","usage":{},"summary":)" +
      summary + R"(,"evidence":{})";
  struct Row {
    std::string_view record;
    std::string value;
    bool accepted;
  };
  // A result page holds 29 + 1 = 30 items at most; 30 + 1 = 31 is refused. The version 2
  // checkpoint is made by cutting the opening {"version":1 off the text and putting another in its
  // place, so nothing else differs. An archived observation is a pair in fixed order, the number
  // first and the text second. A page_hash needs an entry_offset beside it, and a search takes
  // query or queries but not both.
  const std::vector<Row> rows = {
      {"ResultPage", R"({"items":[)" + repeat(evidence + ",", 29) + evidence + R"(],"next_cursor":null})", true},
      {"ResultPage", R"({"items":[)" + repeat(evidence + ",", 30) + evidence + R"(],"next_cursor":null})", false},
      {"CompactionCheckpoint", checkpoint + "}", true},
      {"CompactionCheckpoint", checkpoint + R"(,"retention":null})", true},
      {"CompactionCheckpoint", R"({"version":2)" + checkpoint.substr(std::string_view(R"({"version":1)").size()) + "}",
       false},
      {"CheckpointRetention", R"({"version":255,"projection_hash":"h","archived_observations":[[7,"d"]]})", true},
      {"CheckpointRetention", R"({"version":1,"projection_hash":"h","archived_observations":[["d",7]]})", false},
      {"CheckpointRetention", R"({"version":1,"projection_hash":"h","archived_observations":[[7,"d","x"]]})", false},
      {"CheckpointRetention", R"({"version":256,"projection_hash":"h","archived_observations":[]})", false},
      {"ConversationReadInput", R"({"sequence":3,"output_ref":"o"})", false},
      {"ConversationReadInput", R"({"sequence":3,"page_hash":")" + repeat("a", 64) + R"("})", false},
      {"ConversationReadInput", R"({"sequence":3,"entry_offset":0,"page_hash":")" + repeat("a", 64) + R"("})", true},
      {"ConversationSearchInput", R"({"query":"q","queries":["a"]})", false},
      {"ConversationSearchInput", R"({"mode":"terms"})", false},
      {"ConversationSearchInput", R"({"queries":["a","b"]})", true},
      {"RunFailure", R"({"code":"c","source":"model","title":"t","message":"m","detail":"d","action":null})", true},
      {"RunFailure", R"({"code":"c","source":"model","title":"t","message":"m","detail":"d","action":"retry"})", false},
      {"SubmissionReceipt",
       R"({"submission_id":"s","conversation_id":"c","message_id":"m","sequence":1,"status":"queued","run_id":null})",
       true},
      {"OutputReference", R"({"output_ref":"o","truncated":false})", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(accepts(row.record, row.value), row.accepted) << row.record << " " << row.value;
}

// --- choosing the schema

const char* kHostSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "required": ["id", "method", "params"],
  "properties": {
    "id": {"type": "string"},
    "method": {"enum": ["runtime.init", "updates.guard"]},
    "params": {"type": "object", "required": ["protocol_version"],
               "properties": {"protocol_version": {"const": 3}}}
  }
})";

// Supplies a request checker with the small host schema above and counts how often it asks for the
// protocol validator, which is how the tests see which contract was consulted.
struct Counted {
  std::shared_ptr<std::atomic<int>> uses = std::make_shared<std::atomic<int>>(0);
  rpc::RequestChecker checker() const {
    // The lambda keeps its own share of the counter instead of a pointer to this object, so the
    // checker it goes into does not depend on how long this object lives.
    auto counter = uses;
    return rpc::RequestChecker([] { return json::parse(kHostSchema).value(); },
                               [counter]() -> const protocol::ProtocolValidator& {
                                 // Counts the calls for the validator, not its construction: the
                                 // object handed out is the same process-wide one the tables above
                                 // use.
                                 ++*counter;
                                 return protocol::validator();
                               });
  }
};

TEST(RequestCheck, ChoosesTheHostContractOrTheProtocolByMethod) {
  struct Row {
    std::string id;
    std::string method;
    std::string params;  // "" for a line without params
    bool accepted;
  };
  // The host methods are the two in the small schema's enum; the other names go to the protocol
  // document, "Bootstrap" included, where the capital makes it unknown. An id has 1 to 128
  // characters. The run.cancel row has a valid UUID under the wrong name, id instead of run_id.
  const std::vector<Row> rows = {
      {"1", "bootstrap", "{}", true},
      {"2", "bootstrap", R"({"a":1})", false},
      {"3", "bootstrap", "", false},
      {"4", "runtime.init", "", false},
      {"5", "runtime.init", R"({"protocol_version":3,"anything":"goes"})", true},  // the protocol never judges it
      {"6", "Bootstrap", "{}", false},
      {repeat("i", 128), "bootstrap", "{}", true},
      {repeat("i", 129), "bootstrap", "{}", false},
      {"", "bootstrap", "{}", false},
      {"7", "run.cancel", R"({"id":")" + kUuid + "\"}", false},
      {"8", "bootstrap", "[]", false},
  };
  // One checker serves all rows, so the contract has to be chosen anew for each request: bootstrap
  // comes both before and after runtime.init.
  Counted counted;
  auto checker = counted.checker();
  for (const auto& row : rows) {
    // A request without params reaches the checker as null, not as an empty object. Both contracts
    // refuse that, as rows 3 and 4 show, although bootstrap accepts {}.
    rpc::ParsedRequest request{row.id, row.method,
                               row.params.empty() ? json::Value() : json::parse(row.params).value()};
    auto result = checker.check(request);
    EXPECT_EQ(bool(result), row.accepted) << row.method << " " << row.params;
    if (!result) {
      // Code and sentence are the same whichever contract refused. The exact place and rule come
      // from rpc::refusal, tested at the end.
      EXPECT_EQ(result.error().code, "invalid_request");
      EXPECT_EQ(result.error().message, "Thông tin gửi tới runtime chưa hợp lệ.");
    }
  }
}

TEST(RequestCheck, HostMethodsNeverBuildTheProtocolValidator) {
  Counted counted;
  auto checker = counted.checker();
  rpc::ParsedRequest init{"1", "runtime.init", json::parse(R"({"protocol_version":3})").value()};
  EXPECT_TRUE(checker.check(init));
  // Version 2 breaks the host schema's const of 3. The refusal has to be final: asking the
  // protocol document as a second opinion would raise the count checked below.
  rpc::ParsedRequest guard{"2", "updates.guard", json::parse(R"({"protocol_version":2})").value()};
  EXPECT_FALSE(checker.check(guard));
  EXPECT_EQ(*counted.uses, 0);
  EXPECT_FALSE(checker.protocol_used());
  // A method of the protocol must now raise the count to 1. Without this step the zero above could
  // just as well come from a counter that never moves.
  rpc::ParsedRequest boot{"3", "bootstrap", json::Object()};
  EXPECT_TRUE(checker.check(boot));
  EXPECT_EQ(*counted.uses, 1);
}

TEST(RequestCheck, HostValidatorReadsItsMethodNamesFromTheEnum) {
  auto host = rpc::HostValidator::build(json::parse(kHostSchema).value());
  ASSERT_TRUE(host);
  // The names keep the order they have in the enum.
  EXPECT_EQ(host.value().methods(), (std::vector<std::string>{"runtime.init", "updates.guard"}));
  // A method given by const and not by enum is still a valid schema, so the build succeeds with an
  // empty list of names.
  auto without = rpc::HostValidator::build(json::parse(R"({"properties":{"method":{"const":"x"}}})").value());
  ASSERT_TRUE(without);
  EXPECT_TRUE(without.value().methods().empty());
  // A type has to be a name or a list of names, so 7 makes the schema itself invalid and the build
  // reports it instead of giving a validator.
  EXPECT_FALSE(rpc::HostValidator::build(json::parse(R"({"type":7})").value()));
}

// What the log says of a refused request: the place in it, the rule of the schema document it
// breaks there, and the member that rule names; a misspelt member is named as the one not admitted
// rather than by the member it leaves missing.
TEST(RequestCheck, ARefusalNamesThePlaceAndTheRuleItBreaks) {
  struct Row {
    // Here the row picks the contract directly, without the choice by method name that the checker
    // makes. The host rows expect paths under $defs/RuntimeInit, so they are not judged by the
    // small schema above, which has no $defs.
    rpc::Contract contract;
    std::string method;
    std::string params;  // "" for a line without params
    std::string at;
    std::string keyword;
    std::string member;
  };
  // Holds three members and leaves out protocol_version and data_dir, so each host row decides
  // which of those two is missing, misspelt or wrong.
  const std::string init = R"("key":"k","node":"/usr/bin/node","worker":"w.js")";
  // In the first row data_dir is missing, so the place is the object that lacks it, /params, and
  // the member carries the name. With a wrong value, as for version 2, the place already points at
  // the value and the member stays empty. The same goes for a wrong type and an unknown method.
  const std::vector<Row> rows = {
      {rpc::Contract::host, "runtime.init", R"({"protocol_version":3,)" + init + "}", "/params",
       "/$defs/RuntimeInit/required", "data_dir"},
      {rpc::Contract::host, "runtime.init", R"({"protocl_version":3,"data_dir":"/d",)" + init + "}", "/params",
       "/$defs/RuntimeInit/additionalProperties", "protocl_version"},
      {rpc::Contract::host, "runtime.init", R"({"protocol_version":2,"data_dir":"/d",)" + init + "}",
       "/params/protocol_version", "/$defs/RuntimeInit/properties/protocol_version/const", ""},
      {rpc::Contract::desktop, "settings.save", R"({"provider":"openai","modle":"m","locale":"en"})", "/params",
       "/$defs/Settings/additionalProperties", "modle"},
      {rpc::Contract::desktop, "bootstrap", "", "/params", "/properties/params/type", ""},
      {rpc::Contract::desktop, "no.such.method", "{}", "/method", "/properties/method/enum", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.params);
    rpc::ParsedRequest request{"1", row.method, row.params.empty() ? json::Value() : json::parse(row.params).value()};
    auto refused = rpc::refusal(request, row.contract);
    // The lines below look inside the refusal, so the test has to end here if there is none.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->at, row.at);
    EXPECT_EQ(refused->keyword, row.keyword);
    EXPECT_EQ(refused->member, row.member);
  }
  // A valid request gives an empty result, so the presence of a refusal alone tells the caller
  // whether there is anything to log.
  rpc::ParsedRequest accepted{"1", "bootstrap", json::Object()};
  EXPECT_FALSE(rpc::refusal(accepted, rpc::Contract::desktop));
}

}  // namespace
}  // namespace kovra::runtime
