// What the request check accepts and refuses of every host method's params, before any reader
// runs: the limits, patterns, optional members and conditional requirements of the host contract.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/runtime/rpc/check_request.hpp"

namespace kovra::runtime::rpc {
namespace {

// Runs check_request over tables of method names and params and compares the verdict with the
// expected one. Small builders make params that pass, and with, without and link_identity derive
// neighbours from them that differ in one member, so a verdict can be tied to that member.
// expect_cases sends each row through the check under a fixed request id, and also holds refusals
// to one shared message. Limits are mostly probed in pairs, at the last length that passes and the
// first that does not.
const std::string kUuid = "123e4567-e89b-12d3-a456-426614174000";
// Upper-case hex digits must pass wherever a UUID is asked for. The approve, link identity and
// studio context tables each use this form once.
const std::string kUpperUuid = "123E4567-E89B-12D3-A456-426614174000";

// Takes the object by value, so the caller's base stays as it was and one base can serve many
// rows. The assignment replaces a member that exists and adds one that does not. The result is a
// json::Value, which is why nested calls need as_object() before a second change.
json::Value with(json::Object base, std::string_view name, json::Value value) {
  base[name] = std::move(value);
  return base;
}
// The counterpart of with: it drops the member altogether. Absence is a different case from null,
// and the contract treats the two differently for some members, so use this rather than passing
// nullptr to with.
json::Value without(json::Object base, std::string_view name) {
  base.erase(name);
  return base;
}
// Builds a string of exactly this length for the limit cases. The fill is a single-byte character,
// so bytes and characters count the same and these cases do not tell which of the two a limit
// measures.
json::String text(std::size_t length, char c = 'x') { return json::String(std::string(length, c)); }
// Parentheses matter here: they choose the constructor that repeats item count times, where braces
// could be read as a list of two elements.
json::Array items(std::size_t count, const json::Value& item) { return json::Array(count, item); }

// The smallest params that device.tools.reconcile accepts. The host_id is deliberately plain text:
// a scope bounds its length, while device.tools.configure refuses the same "host" because it wants
// a UUID there.
json::Object scope() {
  return {{"id", kUuid}, {"host_id", "host"}, {"generation", 1}, {"grant_revision", 2}, {"fingerprint", "f"}};
}
// A scope plus the four members that turn device.tools.execute into a real invocation. It leaves
// out reconcile_only, so the check has to judge those four members on their own.
json::Object invocation() {
  auto out = scope();
  out["cloud_run_id"] = "run";
  out["expires_at"] = "2026-01-01T00:00:00Z";
  out["tool"] = json::Object{{"id", "files.read"}};
  out["arguments"] = json::Object{};
  return out;
}
// Complete remote.link params that pass as they stand. The object is closed and so is the identity
// inside it, so a member added here without a change to the contract makes the accepted link rows
// fail.
json::Object link() {
  return {{"endpoint", "http://127.0.0.1:9000/"}, {"token", text(64, 'a')}, {"socket_url", "ws://127.0.0.1:9001/"},
          {"base", "https://remote.example/"}, {"name", "Desk"}, {"platform", "linux"},
          {"identity", json::Object{{"id", kUuid}, {"private_key", "cGs="}, {"public_key", "cHVi"}}}};
}
// Changes one member of the nested identity, which with cannot reach because it works on the top
// level. as_object() gives access to the object inside out, so the assignment lands in the
// returned link and not in a copy.
json::Value link_identity(std::string_view name, json::Value value) {
  auto out = link();
  out["identity"].as_object()[name] = std::move(value);
  return out;
}
// The two members a preview answer needs. The optional ones, such as content_type, console and
// image_base64, are added with with, so a refusal points at the added member.
json::Object preview() { return {{"nonce", "n"}, {"ok", true}}; }
// Console line with its optional line number left out, and the lower of the two levels that the
// reader names, `warning` and `error`.
json::Object console_line() { return {{"level", "warning"}, {"message", "m"}}; }

// One row of a table: params sent to a method and whether the check lets them through. The name
// does not reach the check; it is printed on failure, and since the rows share one assertion it is
// what identifies the failing row.
struct Case {
  std::string name;
  std::string method;
  json::Value params;
  bool accepted;
};

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the ones after it. The request id
// is a fixed valid one, which keeps a refusal down to the method or its params.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto checked = check_request(RpcRequest{"7", c.method, c.params});
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
    // The error may be read only when the check refused, so the message is compared inside this
    // branch.
    if (!checked) {
      // Refusals carry one fixed message whatever rule was broken. The tables therefore cannot
      // show which rule refused a row, so a new refused row should differ from an accepted one in
      // a single place; otherwise it may pass for the wrong reason.
      EXPECT_EQ(checked.error().message, kInvalidRequestMessage) << c.name;
    }
  }
}

// A method without params still takes an object, and it must be empty: null and a list are refused
// as well as an object with a member. A method name the contract does not know gets the same
// refusal as bad params, not an answer of its own.
TEST(HostContractAccept, FrameAndMethodsWithoutParams) {
  expect_cases({
      {"empty object", "device.revoke", json::Object{}, true},
      {"a member", "device.tools.status", json::Object{{"a", 1}}, false},
      {"null", "remote.host.close", json::Value(nullptr), false},
      {"a list", "remote.host.stop", json::Array{}, false},
      {"a name the contract lacks", "device.tools.nothing", json::Object{}, false},
  });
  // The request id has bounds of its own, 1 to 128 characters. These calls go to check_request
  // directly because expect_cases fixes the id. Lengths 1 and 128 pass, 0 and 129 do not, with a
  // method and params that are valid in all four.
  EXPECT_TRUE(check_request({"i", "device.revoke", json::Object{}}));
  EXPECT_TRUE(check_request({std::string(128, 'i'), "device.revoke", json::Object{}}));
  EXPECT_FALSE(check_request({"", "device.revoke", json::Object{}}));
  EXPECT_FALSE(check_request({std::string(129, 'i'), "device.revoke", json::Object{}}));
}

// Whether unknown members are tolerated depends on the method. Approve and reconcile let them
// through, so a relay can add members before this side knows them; bind and release refuse them.
// Making the methods uniform in either direction breaks rows here.
TEST(HostContractAccept, DeviceTools) {
  // UUIDs need the hyphenated form without braces. Counters start at 0 and must be whole, so -1
  // and 1.5 are refused. The check sets no 32-bit ceiling on grant_revision: 4294967296, which is
  // 2^32, passes for reconcile, and the width is left to the reader, as the u32 message for
  // DeviceApprove in the reader tests shows.
  expect_cases({
      {"approve", "device.tools.approve",
       json::Object{{"id", kUpperUuid}, {"fingerprint", "f"}, {"grant_revision", 0}, {"approved", true}}, true},
      {"approve, relay's extra member", "device.tools.approve",
       json::Object{{"id", kUuid}, {"fingerprint", "f"}, {"grant_revision", 0}, {"approved", false}, {"x", 1}}, true},
      {"approve, braced id", "device.tools.approve",
       json::Object{{"id", "{" + kUuid + "}"}, {"fingerprint", "f"}, {"grant_revision", 0}, {"approved", true}}, false},
      {"approve, id without hyphens", "device.tools.approve",
       json::Object{{"id", "123e4567e89b12d3a456426614174000"}, {"fingerprint", "f"}, {"grant_revision", 0},
                    {"approved", true}},
       false},
      {"bind", "device.tools.bind", json::Object{{"generation", 0}}, true},
      {"bind, extra member", "device.tools.bind", json::Object{{"generation", 0}, {"x", 1}}, false},
      {"suspend, negative generation", "device.tools.suspend", json::Object{{"generation", -1}}, false},
      {"suspend, fraction", "device.tools.suspend", json::Object{{"generation", 1.5}}, false},
      {"cancel", "device.tools.cancel", json::Object{{"id", "i"}}, true},
      {"cancel, empty id", "device.tools.cancel", json::Object{{"id", ""}}, false},
      {"configure", "device.tools.configure", json::Object{{"host_id", kUuid}, {"permissions", json::Object{}}}, true},
      {"configure, host not a UUID", "device.tools.configure",
       json::Object{{"host_id", "host"}, {"permissions", json::Object{}}}, false},
      {"configure, permissions a list", "device.tools.configure",
       json::Object{{"host_id", kUuid}, {"permissions", json::Array{}}}, false},
      {"reconcile, newer relay member", "device.tools.reconcile", with(scope(), "relay_hint", 1), true},
      {"reconcile, host of 64", "device.tools.reconcile", with(scope(), "host_id", text(64)), true},
      {"reconcile, host of 65", "device.tools.reconcile", with(scope(), "host_id", text(65)), false},
      {"reconcile, empty fingerprint", "device.tools.reconcile", with(scope(), "fingerprint", ""), false},
      {"reconcile, fingerprint of 128", "device.tools.reconcile", with(scope(), "fingerprint", text(128)), true},
      {"reconcile, fingerprint of 129", "device.tools.reconcile", with(scope(), "fingerprint", text(129)), false},
      {"reconcile, revision above 32 bits passes", "device.tools.reconcile",
       with(scope(), "grant_revision", 4294967296ULL), true},
      {"release", "device.tools.release", json::Object{{"cloud_run_id", "r"}}, true},
      {"release, extra member", "device.tools.release", json::Object{{"cloud_run_id", "r"}, {"x", 1}}, false},
  });
}

// The requirement depends on a value: reconcile_only set to true makes the scope sufficient, while
// false counts the same as leaving it out and the invocation members are demanded again. A rule
// that looked just for the member's presence would let the false row through.
TEST(HostContractAccept, DeviceExecuteNeedsTheInvocationUnlessItOnlyReconciles) {
  // Being named and having a value are separate demands. cloud_run_id, expires_at and arguments
  // may be null as long as they are there, but tool must be an object with an id. The inner with
  // returns a Value, hence the as_object() between the two changes in the null run row. The limits
  // of the scope still hold inside an invocation, so a host_id of 65 is refused here too.
  expect_cases({
      {"reconcile only", "device.tools.execute", with(scope(), "reconcile_only", true), true},
      {"scope alone", "device.tools.execute", scope(), false},
      {"reconcile_only false", "device.tools.execute", with(scope(), "reconcile_only", false), false},
      {"invocation", "device.tools.execute", invocation(), true},
      {"invocation without arguments", "device.tools.execute", without(invocation(), "arguments"), false},
      {"invocation without tool", "device.tools.execute", without(invocation(), "tool"), false},
      {"null run and deadline count as named", "device.tools.execute",
       with(with(invocation(), "cloud_run_id", nullptr).as_object(), "expires_at", nullptr), true},
      {"null arguments", "device.tools.execute", with(invocation(), "arguments", nullptr), true},
      {"null tool", "device.tools.execute", with(invocation(), "tool", nullptr), false},
      {"tool without id", "device.tools.execute", with(invocation(), "tool", json::Object{{"name", "t"}}), false},
      {"host of 65", "device.tools.execute", with(invocation(), "host_id", text(65)), false},
      {"relay's extra member", "device.tools.execute", with(invocation(), "trace", "t"), true},
      {"scheme of 65", "device.tools.execute", with(invocation(), "fingerprint_scheme", text(65)), false},
  });
}

// Covers linking this machine and the methods that follow from it. Free-form content such as a
// grant or permissions must be an object, but what is inside is not looked at: a grant holding an
// arbitrary member with a list passes, while null, a list or text in its place does not.
TEST(HostContractAccept, RemoteLinkAndHost) {
  // The name may be empty, but endpoint, socket_url and base may not. The platform must match in
  // full: the trailing newline row matters because in some pattern dialects an end anchor also
  // matches just before a final newline, which would let "windows\n" through. Member names are
  // case-sensitive, so Endpoint does not stand in for endpoint.
  expect_cases({
      {"link", "remote.link", link(), true},
      {"empty name", "remote.link", with(link(), "name", ""), true},
      {"empty endpoint", "remote.link", with(link(), "endpoint", ""), false},
      {"empty socket url", "remote.link", with(link(), "socket_url", ""), false},
      {"empty base", "remote.link", with(link(), "base", ""), false},
      {"token of 63", "remote.link", with(link(), "token", text(63)), false},
      {"token of 65", "remote.link", with(link(), "token", text(65)), false},
      {"platform capitalised", "remote.link", with(link(), "platform", "Linux"), false},
      {"platform abbreviated", "remote.link", with(link(), "platform", "mac"), false},
      {"platform with a trailing space", "remote.link", with(link(), "platform", "macos "), false},
      {"platform with a trailing newline", "remote.link", with(link(), "platform", "windows\n"), false},
      {"member differing in case", "remote.link", with(without(link(), "endpoint").as_object(), "Endpoint", "e"),
       false},
      {"identity upper-case id", "remote.link", link_identity("id", json::String(kUpperUuid)), true},
      // The id's form is the link's own check, which answers with its own code.
      {"identity id without hyphens", "remote.link", link_identity("id", "123e4567e89b12d3a456426614174000"), true},
      {"identity id of 65", "remote.link", link_identity("id", text(65)), false},
      {"identity extra member", "remote.link", link_identity("seed", "s"), false},
      {"identity empty private key", "remote.link", link_identity("private_key", ""), false},
      {"identity public key of 65", "remote.link", link_identity("public_key", text(65)), false},
      {"enable", "remote.host.enable", json::Object{{"grant", json::Object{{"anything", json::Array{1}}}}}, true},
      {"enable, null grant", "remote.host.enable", json::Object{{"grant", nullptr}}, false},
      {"enable, grant a list", "remote.host.enable", json::Object{{"grant", json::Array{}}}, false},
      {"enable, extra member", "remote.host.enable", json::Object{{"grant", json::Object{}}, {"x", 1}}, false},
      {"tools", "remote.host.tools", json::Object{{"permissions", json::Object{}}}, true},
      {"tools, permissions a string", "remote.host.tools", json::Object{{"permissions", "all"}}, false},
      {"drafts", "remote.drafts.import", json::Object{{"remote", json::Object{}}, {"local", json::Object{}}}, true},
      {"drafts without local", "remote.drafts.import", json::Object{{"remote", json::Object{}}}, false},
      {"backfill, host of 64", "resources.backfill", json::Object{{"host_id", text(64)}}, true},
      {"backfill, host of 65", "resources.backfill", json::Object{{"host_id", text(65)}}, false},
      {"backfill, empty host", "resources.backfill", json::Object{{"host_id", ""}}, false},
  });
}

TEST(HostContractAccept, HostCallAnswersAndReferences) {
  // Carries kind and body besides command_id to show that a command is open inside: the check asks
  // for a non-empty command_id and lets the rest through. The object around it is closed, so the
  // same kind of addition next to command is refused.
  const json::Object command{{"command_id", "c"}, {"kind", "submit"}, {"body", json::Object{{"text", "t"}}}};
  // ok must be a real boolean, and "true" as text is refused. The result of an answer may be of
  // any kind, while its error text ends at 4096 characters. For run.stop_and_wait a missing run_id
  // and a null one both pass, but an empty string is not taken as a third way to name no run.
  expect_cases({
      {"answer", "host.call.resolve", json::Object{{"nonce", "n"}, {"ok", true}}, true},
      {"answer with any result", "host.call.resolve",
       json::Object{{"nonce", "n"}, {"ok", true}, {"result", json::Array{1, "x"}}}, true},
      {"ok as text", "host.call.resolve", json::Object{{"nonce", "n"}, {"ok", "true"}}, false},
      {"empty nonce", "host.call.resolve", json::Object{{"nonce", ""}, {"ok", true}}, false},
      {"error of 4096", "host.call.resolve", json::Object{{"nonce", "n"}, {"ok", false}, {"error", text(4096)}}, true},
      {"error of 4097", "host.call.resolve", json::Object{{"nonce", "n"}, {"ok", false}, {"error", text(4097)}},
       false},
      {"bind a command with more members", "submission.remote.bind", json::Object{{"command", command}}, true},
      {"bind a command that is text", "submission.remote.bind", json::Object{{"command", "c"}}, false},
      {"bind a command without id", "submission.remote.bind", json::Object{{"command", json::Object{}}}, false},
      {"bind an empty command id", "submission.remote.bind",
       json::Object{{"command", json::Object{{"command_id", ""}}}}, false},
      {"bind, extra member", "submission.remote.bind", json::Object{{"command", command}, {"x", 1}}, false},
      {"get", "submission.remote.get", json::Object{{"submission_id", "s"}}, true},
      {"get, id of 129", "submission.remote.get", json::Object{{"submission_id", text(129)}}, false},
      {"stop without run", "run.stop_and_wait", json::Object{}, true},
      {"stop with null run", "run.stop_and_wait", json::Object{{"run_id", nullptr}}, true},
      {"stop with empty run", "run.stop_and_wait", json::Object{{"run_id", ""}}, false},
  });
}

// Being signed out has to be said with an explicit null identity. Leaving the member out is
// refused here, although the AccountSession reader accepts it, so this check is what keeps the two
// apart for requests.
TEST(HostContractAccept, AccountSkillsAndAnswers) {
  // An empty identity and an empty skills list are valid values, but both members must be named.
  // Limits are inclusive: 512 characters and 64 skills pass, 513 and 65 do not. A secret answer
  // may leave out value, or give it as something other than text, but not ok.
  expect_cases({
      {"signed out", "account.session", json::Object{{"identity", nullptr}}, true},
      {"empty identity", "account.session", json::Object{{"identity", ""}}, true},
      {"identity of 512", "account.session", json::Object{{"identity", text(512)}}, true},
      {"identity of 513", "account.session", json::Object{{"identity", text(513)}}, false},
      {"identity not named", "account.session", json::Object{}, false},
      {"no skills", "skills.system", json::Object{{"skills", json::Array{}}}, true},
      {"64 skills", "skills.system", json::Object{{"skills", items(64, json::Object{})}}, true},
      {"65 skills", "skills.system", json::Object{{"skills", items(65, json::Object{})}}, false},
      {"skills not named", "skills.system", json::Object{}, false},
      {"attachment", "attachment.recorded", json::Object{{"message_id", "m"}, {"path", "/a"}}, true},
      {"attachment, message id of 129", "attachment.recorded",
       json::Object{{"message_id", text(129)}, {"path", "/a"}}, false},
      {"attachment, empty path", "attachment.recorded", json::Object{{"message_id", "m"}, {"path", ""}}, false},
      {"secret answer", "mcp.secret.resolve", json::Object{{"nonce", "n"}, {"ok", false}, {"value", 1}}, true},
      {"secret answer without value", "mcp.secret.resolve", json::Object{{"nonce", "n"}, {"ok", true}}, true},
      {"secret answer without ok", "mcp.secret.resolve", json::Object{{"nonce", "n"}}, false},
      {"secret answer, extra member", "mcp.secret.resolve",
       json::Object{{"nonce", "n"}, {"ok", true}, {"x", 1}}, false},
  });
}

TEST(HostContractAccept, Studio) {
  // These four bases are const and shared by several rows; with copies them, so no row sees
  // another row's change. The selection is closed, which is why adding data to it is refused.
  const json::Object selection{{"kind", "row"}, {"id", "r1"}, {"label", "Row 1"}};
  const json::Object invoke{{"id", kUuid}, {"action", "list"}, {"arguments", json::Object{}}};
  const json::Object grant{{"id", kUuid}, {"key", "a"}, {"path", "/p"}};
  const json::Object draft{{"client_request_id", "c"}, {"name", "n"}, {"parent", "/p"}};
  // Null is judged member by member: context may be null or absent, but preview on an invoke and
  // console on a preview answer may be left out and not null. A folder key starts with a
  // lower-case letter and ends at 32 characters: "a" plus 31 underscores is 32 and passes, while
  // 33 letters do not. Invoke arguments must be an object here, though the reader accepts text.
  // Content types are compared with case, so IMAGE/PNG is refused.
  expect_cases({
      {"context", "studio.context.set", json::Object{{"id", kUuid}, {"context", selection}}, true},
      {"context null", "studio.context.set", json::Object{{"id", kUuid}, {"context", nullptr}}, true},
      {"context absent", "studio.context.set", json::Object{{"id", kUpperUuid}}, true},
      {"context, id without hyphens", "studio.context.set",
       json::Object{{"id", "123e4567e89b12d3a456426614174000"}}, false},
      {"context, label of 241", "studio.context.set",
       json::Object{{"id", kUuid}, {"context", with(selection, "label", text(241))}}, false},
      {"context, selection extra member", "studio.context.set",
       json::Object{{"id", kUuid}, {"context", with(selection, "data", "d")}}, false},
      {"invoke", "studio.core.invoke", invoke, true},
      {"invoke as preview", "studio.core.invoke", with(invoke, "preview", true), true},
      {"invoke, null preview", "studio.core.invoke", with(invoke, "preview", nullptr), false},
      {"invoke, arguments a list", "studio.core.invoke", with(invoke, "arguments", json::Array{}), false},
      {"invoke, arguments text", "studio.core.invoke", with(invoke, "arguments", "a"), false},
      {"folder key of 32", "studio.folder.grant", with(grant, "key", json::String("a" + std::string(31, '_'))), true},
      {"folder key of 33", "studio.folder.grant", with(grant, "key", text(33, 'a')), false},
      {"folder key from a digit", "studio.folder.grant", with(grant, "key", "1abc"), false},
      {"folder key from an underscore", "studio.folder.grant", with(grant, "key", "_abc"), false},
      {"folder key with a capital", "studio.folder.grant", with(grant, "key", "aBc"), false},
      {"draft name of 120", "studio.draft.create", with(draft, "name", text(120)), true},
      {"draft name of 121", "studio.draft.create", with(draft, "name", text(121)), false},
      {"environment", "studio.environment.set", json::Object{{"locale", "vi"}, {"theme", "dark"}}, true},
      {"environment, unknown locale", "studio.environment.set",
       json::Object{{"locale", "fr"}, {"theme", "dark"}}, false},
      {"page", "studio.page.set", json::Object{{"id", kUuid}, {"open", true}}, true},
      {"page without open", "studio.page.set", json::Object{{"id", kUuid}}, false},
      {"install", "studio.package.install", json::Object{{"path", "/s.qxstudio"}}, true},
      {"inspect, empty path", "studio.package.inspect", json::Object{{"path", ""}}, false},
      {"resolve", "studio.package.resolve", json::Object{{"id", kUuid}}, true},
      {"export, not a UUID", "studio.package.export", json::Object{{"id", "studio"}}, false},
      {"preview png", "studio.preview.resolve", with(preview(), "content_type", "image/png"), true},
      {"preview jpeg", "studio.preview.resolve", with(preview(), "content_type", "image/jpeg"), true},
      {"preview webp", "studio.preview.resolve", with(preview(), "content_type", "image/webp"), false},
      {"preview upper case", "studio.preview.resolve", with(preview(), "content_type", "IMAGE/PNG"), false},
      {"preview error of 129", "studio.preview.resolve", with(preview(), "error", text(129)), false},
      {"50 console lines", "studio.preview.resolve", with(preview(), "console", items(50, console_line())), true},
      {"51 console lines", "studio.preview.resolve", with(preview(), "console", items(51, console_line())), false},
      {"console line, empty message", "studio.preview.resolve",
       with(preview(), "console", json::Array{with(console_line(), "message", "")}), true},
      {"console line, info level", "studio.preview.resolve",
       with(preview(), "console", json::Array{with(console_line(), "level", "info")}), false},
      {"console line, negative line", "studio.preview.resolve",
       with(preview(), "console", json::Array{with(console_line(), "line", -1)}), false},
      {"null console", "studio.preview.resolve", with(preview(), "console", nullptr), false},
  });
}

// The members that make a host line far larger than an ordinary request are held to their own
// limits only.
TEST(HostContractAccept, LargeMembersUpToTheirLimits) {
  // The image limit is exact: 12000000 characters pass and one more does not. The skills row holds
  // 64 times 200000, or 12800000 characters of text, more than the image limit, and still passes,
  // so a general cap on request size added to the check would fail here.
  expect_cases({
      {"image of 12000000", "studio.preview.resolve", with(preview(), "image_base64", text(12000000, 'A')), true},
      {"image of 12000001", "studio.preview.resolve", with(preview(), "image_base64", text(12000001, 'A')), false},
      {"64 large skills", "skills.system",
       json::Object{{"skills", items(64, json::Object{{"files", json::Array{text(200000)}}})}}, true},
  });
}

}  // namespace
}  // namespace kovra::runtime::rpc
