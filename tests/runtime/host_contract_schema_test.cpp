// The host contract document's frame and structure, and its agreement with the readers: what the
// request check of every host method relies on.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/base/json.hpp"
#include "kovra/base/json_schema.hpp"
#include "kovra/runtime/host_contract/account_session.hpp"
#include "kovra/runtime/host_contract/device_params.hpp"
#include "kovra/runtime/host_contract/host_call.hpp"
#include "kovra/runtime/host_contract/managed_session.hpp"
#include "kovra/runtime/host_contract/remote_host.hpp"
#include "kovra/runtime/host_contract/remote_link.hpp"
#include "kovra/runtime/host_contract/runtime_init.hpp"
#include "kovra/runtime/host_contract/schema.hpp"
#include "kovra/runtime/host_contract/studio_params.hpp"
#include "kovra/runtime/host_contract/system_skills.hpp"
#include "kovra/runtime/host_contract/vault_answers.hpp"
#include "kovra/runtime/rpc/check_request.hpp"

namespace kovra::runtime::host_contract {
namespace {

// Each host method with its params record, in the contract's order.
constexpr std::pair<std::string_view, std::string_view> kMethods[] = {
    {"account.session", "AccountSession"},        {"attachment.recorded", "AttachmentRecorded"},
    {"updates.guard", "UpdateGuard"},             {"device.revoke", "Empty"},
    {"device.tools.approve", "DeviceApprove"},    {"device.tools.bind", "Generation"},
    {"device.tools.cancel", "InvocationId"},      {"device.tools.configure", "DeviceConfigure"},
    {"device.tools.execute", "DeviceExecute"},    {"device.tools.reconcile", "DeviceScope"},
    {"device.tools.release", "CloudRun"},         {"device.tools.revoke", "Empty"},
    {"device.tools.status", "Empty"},             {"device.tools.suspend", "Generation"},
    {"host.call.resolve", "HostCallResolve"},     {"managed.session", "ManagedSession"},
    {"skills.system", "SystemSkills"},            {"mcp.secret.resolve", "SecretResolve"},
    {"remote.drafts.import", "RemoteDraftsImport"}, {"remote.host.close", "Empty"},
    {"remote.host.detach", "Empty"},              {"remote.host.disable", "Empty"},
    {"remote.host.enable", "RemoteEnable"},       {"remote.host.restore", "Empty"},
    {"remote.host.status", "Empty"},              {"remote.host.stop", "Empty"},
    {"remote.host.tools", "RemoteTools"},         {"remote.link", "RemoteLink"},
    {"resources.backfill", "ResourcesBackfill"},  {"run.stop_and_wait", "StopAndWait"},
    {"runtime.init", "RuntimeInit"},              {"studio.context.set", "StudioContextSet"},
    {"studio.draft.create", "StudioDraftCreate"}, {"studio.preview.resolve", "StudioPreviewResolve"},
    {"studio.environment.set", "StudioEnvironment"}, {"studio.page.set", "StudioPage"},
    {"studio.folder.grant", "StudioFolderGrant"}, {"studio.core.invoke", "StudioInvoke"},
    {"studio.package.install", "StudioInstall"},  {"studio.package.inspect", "StudioInstall"},
    {"studio.package.resolve", "StudioRef"},      {"studio.package.export", "StudioRef"},
    {"submission.remote.bind", "RemoteBind"},     {"submission.remote.get", "SubmissionRef"},
};

// Returns a reference into the document that host_schema() hands out, not a copy, so it is valid
// only as long as that document lives.
const json::Object& defs() { return host_schema().at("$defs").as_object(); }

// Keeps the object's own iteration order. The frame test and the reader test compare that order,
// so sorting here or collecting into a set would hide a member that moved.
std::vector<std::string> keys(const json::Object& object) {
  std::vector<std::string> out;
  for (const auto& member : object) out.emplace_back(member.key());
  return out;
}

// Depth-first walk over objects and arrays that appends to `out`, so the caller passes in an empty
// vector. Scalars match neither branch and end the recursion. Repeated formats are kept.
void collect_formats(const json::Value& v, std::vector<std::string>& out) {
  if (const auto* o = v.if_object()) {
    for (const auto& member : *o) {
      // The string check separates the keyword from a property that happens to be named "format":
      // such a property has a schema object as its value, which is not collected but is still
      // walked by the next line.
      if (member.key() == "format" && member.value().is_string()) out.emplace_back(member.value().get_string());
      collect_formats(member.value(), out);
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& item : *a) collect_formats(item, out);
  }
}

// The same walk as collect_formats, but it gathers reference targets. It reads the text of a
// reference without following it, so records that refer to each other cannot make it loop. A
// `$ref` is taken as a string with no type test first.
void collect_refs(const json::Value& v, std::vector<std::string>& out) {
  if (const auto* o = v.if_object()) {
    for (const auto& member : *o) {
      if (member.key() == "$ref") out.emplace_back(member.value().as_string());
      collect_refs(member.value(), out);
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& item : *a) collect_refs(item, out);
  }
}

TEST(HostContractSchema, FrameHoldsTheDocumentMembersInOrder) {
  const auto& root = host_schema().as_object();
  // A vector comparison pins both the order and the exact set of top-level members, so adding,
  // dropping or moving one in the document needs the same change here.
  EXPECT_EQ(keys(root), (std::vector<std::string>{"$schema", "$id", "title", "description", "protocol_version", "type",
                                                  "additionalProperties", "required", "properties", "oneOf", "$defs"}));
  EXPECT_EQ(root.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
  // Only the scheme and the path's tail are pinned; the host between them is left open.
  EXPECT_TRUE(std::string_view(root.at("$id").as_string()).starts_with("https://"));
  EXPECT_TRUE(std::string_view(root.at("$id").as_string()).ends_with("/schemas/desktop/runtime-host/v3"));
  EXPECT_EQ(root.at("title"), "Kovra Desktop runtime host requests");
  // The version stands in two places, this number and the "v3" that ends `$id`. Both expectations
  // have to move together when the protocol version changes.
  EXPECT_EQ(root.at("protocol_version"), 3);
  EXPECT_EQ(root.at("required"), (json::Array{"id", "method", "params"}));
  EXPECT_EQ(root.at("properties").at("id"), (json::Object{{"type", "string"}, {"minLength", 1}, {"maxLength", 128}}));
  // An empty schema accepts any value, so this entry puts no limit on params. The limits come from
  // the `oneOf` branch whose method matches.
  EXPECT_EQ(root.at("properties").at("params"), json::Object{});
  // Checked on the raw text because the parsed document no longer shows how the text ended: a
  // closing brace followed by a newline.
  EXPECT_TRUE(schema_text().ends_with("}\n"));
}

TEST(HostContractSchema, MethodEnumAndBranchesFollowTheContractTable) {
  const auto& root = host_schema().as_object();
  const auto& names = root.at("properties").at("method").at("enum").as_array();
  const auto& branches = root.at("oneOf").as_array();
  // Both sizes are asserted rather than expected, because the loop below indexes the two arrays by
  // the table's length and would run past the end of a shorter one.
  ASSERT_EQ(names.size(), std::size(kMethods));
  ASSERT_EQ(branches.size(), std::size(kMethods));
  for (std::size_t i = 0; i < std::size(kMethods); ++i) {
    const auto [method, record] = kMethods[i];
    SCOPED_TRACE(method);
    EXPECT_EQ(names[i].as_string(), method);
    // The whole branch is compared, so an extra keyword in it fails as well. For the fourth row
    // the expected value is
    // {"properties":{"method":{"const":"device.revoke"},"params":{"$ref":"#/$defs/Empty"}}}.
    const json::Value expected = json::Object{
        {"properties",
         json::Object{{"method", json::Object{{"const", method}}},
                      {"params", json::Object{{"$ref", json::String("#/$defs/" + std::string(record))}}}}}};
    EXPECT_EQ(branches[i], expected);
  }
}

TEST(HostContractSchema, DefsHoldEveryRecordOnceAndEveryReferenceResolves) {
  // A set, because methods share records: "Empty" serves nine methods, while "Generation",
  // "StudioInstall" and "StudioRef" serve two each. The 44 rows therefore come down to 33 distinct
  // names.
  std::set<std::string> expected;
  for (const auto& [method, record] : kMethods) expected.emplace(record);
  // No method takes these as its params, so the table cannot supply them and they are added by
  // hand. A new definition that is used only inside another record belongs in this list.
  for (std::string_view nested : {"RemoteIdentity", "StudioSelection", "StudioConsoleLine", "StudioConsoleLevel",
                                  "StudioLocale", "StudioTheme"}) {
    expected.emplace(nested);
  }
  const auto names = keys(defs());
  // 33 records named by methods plus the 6 nested ones give 39. The count is taken on the vector,
  // since turning the names into a set in the next check would swallow a repeated one.
  EXPECT_EQ(names.size(), 39u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);

  std::vector<std::string> refs;
  // Starts at the document's root rather than at `$defs`, so the references in the `oneOf`
  // branches are checked along with those between records.
  collect_refs(host_schema(), refs);
  for (const auto& ref : refs) {
    // Has to stop the test on failure: the prefix is 8 characters long, and substr(8) on the next
    // line throws when the text is shorter than that. "#/$defs/Empty" leaves "Empty" to look up.
    ASSERT_TRUE(ref.starts_with("#/$defs/")) << ref;
    EXPECT_TRUE(defs().contains(ref.substr(8))) << ref;
  }
  // "Empty" has no `properties` member at all, so with additional properties refused the one
  // object it admits is {}. The reader test below looks up `properties` in each record it covers,
  // which is why this record has no row there.
  EXPECT_EQ(defs().at("Empty"), (json::Object{{"type", "object"}, {"additionalProperties", false},
                                              {"description", "No parameters."}}));
  EXPECT_EQ(defs().at("StudioConsoleLevel"),
            (json::Object{{"type", "string"}, {"enum", json::Array{"warning", "error"}}}));
}

TEST(HostContractSchema, CarriesNoIntegerFormatAndNoKeywordTheValidatorIgnores) {
  std::vector<std::string> formats;
  collect_formats(host_schema(), formats);
  for (const auto& format : formats) {
    // A prefix test covers the whole family of width-specific names, such as "int64" and "uint32",
    // without listing them. Formats that start otherwise are let through.
    EXPECT_FALSE(format.starts_with("int") || format.starts_with("uint")) << format;
  }
  // The frame's version is an annotation the validator is meant to ignore; nothing else may be.
  auto ignored = json_schema::unsupported_keywords(host_schema());
  // Asserted because the next two lines read element 0. The exact count also means that a second
  // unsupported keyword anywhere in the document fails here, even if it is another
  // `protocol_version`.
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].keyword, "protocol_version");
  // The path pins the annotation to the document's root; the same keyword inside a record would be
  // reported at a longer path.
  EXPECT_EQ(ignored[0].location, "/protocol_version");
}

TEST(HostContractSchema, ValidatorTakesItsHostMethodsFromTheDocument) {
  auto validator = rpc::HostValidator::build(host_schema());
  ASSERT_TRUE(validator) << validator.error().message;
  // Asserting equal lengths keeps the loop below within kMethods. The loop then compares position
  // by position, so the validator must keep the document's order and not merely the same set of
  // names.
  ASSERT_EQ(validator->methods().size(), std::size(kMethods));
  for (std::size_t i = 0; i < validator->methods().size(); ++i) {
    EXPECT_EQ(validator->methods()[i], kMethods[i].first);
  }
}

// A reader's unknown-field message lists its fields in declaration order; the document must list
// the same members in the same order, or the check and the reader disagree on what a record holds.
TEST(HostContractSchema, ReadersDeclareTheDocumentsMembers) {
  using Reader = std::function<std::string(const json::Value&)>;
  // Generic because each reader returns its own result type. Success becomes an empty string, so a
  // reader that let the unknown field through fails the comparison below instead of slipping past
  // it.
  auto message = [](auto result) { return result ? std::string() : result.error().message; };
  // A record is compared only if it has a row here, so a new reader needs one of its own. The
  // lambdas hold `message` by reference, so the table must not outlive this test body.
  const std::vector<std::pair<std::string, Reader>> readers = {
      {"AccountSession", [&](const json::Value& v) { return message(AccountSession::from_value(v)); }},
      {"AttachmentRecorded", [&](const json::Value& v) { return message(AttachmentRecorded::from_value(v)); }},
      {"Generation", [&](const json::Value& v) { return message(Generation::from_value(v)); }},
      {"InvocationId", [&](const json::Value& v) { return message(InvocationId::from_value(v)); }},
      {"DeviceConfigure", [&](const json::Value& v) { return message(DeviceConfigure::from_value(v)); }},
      {"CloudRun", [&](const json::Value& v) { return message(CloudRun::from_value(v)); }},
      {"HostCallResolve", [&](const json::Value& v) { return message(HostCallResolve::from_value(v)); }},
      {"ManagedSession", [&](const json::Value& v) { return message(ManagedSession::from_value(v)); }},
      {"SystemSkills", [&](const json::Value& v) { return message(SystemSkills::from_value(v)); }},
      {"SecretResolve", [&](const json::Value& v) { return message(SecretResolve::from_value(v)); }},
      {"RemoteDraftsImport", [&](const json::Value& v) { return message(RemoteDraftsImport::from_value(v)); }},
      {"RemoteEnable", [&](const json::Value& v) { return message(RemoteEnable::from_value(v)); }},
      {"RemoteTools", [&](const json::Value& v) { return message(RemoteTools::from_value(v)); }},
      {"RemoteIdentity", [&](const json::Value& v) { return message(RemoteIdentity::from_value(v)); }},
      {"RemoteLink", [&](const json::Value& v) { return message(RemoteLink::from_value(v)); }},
      {"ResourcesBackfill", [&](const json::Value& v) { return message(ResourcesBackfill::from_value(v)); }},
      {"StopAndWait", [&](const json::Value& v) { return message(StopAndWait::from_value(v)); }},
      {"RuntimeInit", [&](const json::Value& v) { return message(RuntimeInit::from_value(v)); }},
      {"StudioContextSet", [&](const json::Value& v) { return message(StudioContextSet::from_value(v)); }},
      {"StudioDraftCreate", [&](const json::Value& v) { return message(StudioDraftCreate::from_value(v)); }},
      {"StudioPreviewResolve", [&](const json::Value& v) { return message(StudioPreviewResolve::from_value(v)); }},
      {"StudioEnvironment", [&](const json::Value& v) { return message(read_studio_environment(v)); }},
      {"StudioPage", [&](const json::Value& v) { return message(StudioPage::from_value(v)); }},
      {"StudioFolderGrant", [&](const json::Value& v) { return message(StudioFolderGrant::from_value(v)); }},
      {"StudioInvoke", [&](const json::Value& v) { return message(StudioInvoke::from_value(v)); }},
      {"StudioInstall", [&](const json::Value& v) { return message(StudioInstall::from_value(v)); }},
      {"StudioRef", [&](const json::Value& v) { return message(StudioRef::from_value(v)); }},
      {"RemoteBind", [&](const json::Value& v) { return message(RemoteBind::from_value(v)); }},
      {"SubmissionRef", [&](const json::Value& v) { return message(SubmissionRef::from_value(v)); }},
  };
  for (const auto& [record, read] : readers) {
    SCOPED_TRACE(record);
    const auto& definition = defs().at(record).as_object();
    // The document has to refuse unknown members just as the reader does; otherwise the request
    // check would pass an object that the reader then turns away.
    EXPECT_EQ(definition.at("additionalProperties"), false);
    std::vector<std::string> members = keys(definition.at("properties").as_object());
    std::string listed;
    // Rebuilds the reader's wording, which changes with the number of members. One gives "expected
    // `a`", two give "expected `a` or `b`", and three give "expected one of `a`, `b`, `c`".
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i != 0) listed += members.size() == 2 ? " or " : ", ";
      listed += "`" + members[i] + "`";
    }
    // The closing "at $" is the location of the fault: the unknown member sits in the root object,
    // so no path follows the dollar sign.
    const std::string expected =
        "unknown field `zz`, expected " + std::string(members.size() > 2 ? "one of " : "") + listed + " at $";
    // The object holds nothing but the unknown member, so any required field is absent too. The
    // comparison therefore also requires a reader to report the unknown field ahead of a missing
    // one.
    EXPECT_EQ(read(json::Object{{"zz", 1}}), expected);
  }
}

}  // namespace
}  // namespace kovra::runtime::host_contract
