// The protocol's C++ records: their members match their schema entries, and their readers and
// writers follow the reading rules and the stored forms.

#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/base/json.hpp"
#include "kovra/runtime/protocol/approval_params_codecs.hpp"
#include "kovra/runtime/protocol/browser_params_codecs.hpp"
#include "kovra/runtime/protocol/conversation_params_codecs.hpp"
#include "kovra/runtime/protocol/mcp_params_codecs.hpp"
#include "kovra/runtime/protocol/params.hpp"
#include "kovra/runtime/protocol/permissions_codecs.hpp"
#include "kovra/runtime/protocol/provider_params_codecs.hpp"
#include "kovra/runtime/protocol/remote_params_codecs.hpp"
#include "kovra/runtime/protocol/run_params_codecs.hpp"
#include "kovra/runtime/protocol/schema.hpp"
#include "kovra/runtime/protocol/skill_params_codecs.hpp"
#include "kovra/runtime/protocol/studio_params_codecs.hpp"
#include "kovra/runtime/protocol/submission_params_codecs.hpp"

namespace kovra::runtime::protocol {
namespace {

// The comma fold runs left to right over the codec's field tuple, so the names come out in the
// order the codec declares them. The order checks below depend on that.
template <class T>
std::vector<std::string> field_names() {
  std::vector<std::string> names;
  std::apply([&](const auto&... f) { (names.emplace_back(f.name), ...); }, json::Codec<T>::fields());
  return names;
}

std::vector<std::string> schema_members(const json::Value& entry) {
  std::vector<std::string> names;
  for (const auto& m : entry.at("properties").get_object()) names.emplace_back(m.key());
  return names;
}

// Returns a reference into the validator's own document, so the result is usable only as long as
// that document lives. The name must be a key directly under `$defs`; schemas nested inside
// another entry are reached by walking on from here.
const json::Value& def(std::string_view name) { return validator().document().at("$defs").at(name); }

// The codec's own name is the lookup key, so a record whose codec name differs from its `$defs`
// key cannot be checked this way. Comparing vectors makes a swapped pair of members fail just as a
// missing one does. Only names and order are compared, not member types.
template <class T>
void expect_members_match_schema() {
  const std::string_view name = json::Codec<T>::name;
  EXPECT_EQ(field_names<T>(), schema_members(def(name))) << name;
}

template <class... T>
void expect_all_match() {
  (expect_members_match_schema<T>(), ...);
}

// A C++ record and its schema entry declare the same members in the same order, so neither can
// gain or lose one alone.
TEST(ProtocolRecords, MembersMatchTheirSchemaEntries) {
  expect_all_match<RunStartParams, ResumeRun, RunIdParams, RunModelParams, RunLookupParams, RunInputParams,
                   RunGrantParams, AfterParams>();
  expect_all_match<ConversationListParams, ConversationPageParams, IdParams, ConversationForkParams,
                   ConversationExecutionParams, ConversationCompactParams, ConversationResultsParams,
                   ResultRevealParams, AgentStopParams, ConversationUpdatePayload, ConversationUpdateParams>();
  expect_all_match<ConversationSubmitParams, SubmissionIdParams, SubmissionRetryParams, ResourceGetParams>();
  expect_all_match<ApprovalResolveParams, RememberedEntry, ApprovalForgetParams, Permissions, Capabilities>();
  expect_all_match<CredentialSaveParams, CredentialDeleteParams, ProviderModelsParams, ProviderCapabilitiesParams>();
  expect_all_match<BrowserConnectParams, ProcessStopParams, ProcessLogParams>();
  expect_all_match<SkillContext, SkillListParams, SkillIdParams, SkillImportParams, SkillEnableParams,
                   SkillTrustParams, SkillTrustStatusParams, SkillGitInspectParams, SkillGitInstallParams,
                   SkillOperationParams>();
  expect_all_match<ConnectionParams, ConnectionEnableParams, McpSaveParams, McpChooseParams>();
  expect_all_match<StudioIdParams, StudioUninstallParams, StudioRestoreParams, StudioDeveloperParams,
                   StudioFolderParams, StudioTrustParams, StudioDesktopSettings, StudioSettingsSet, StudioGithubResolve,
                   StudioPlanInstall, StudioConnectionParams, StudioConnectionAuthorize, StudioDraftParams,
                   StudioVersionRestoreParams, StudioEnvironment>();
  expect_all_match<RemoteConfigureParams, RemoteValidateParams, RemoteAdmitParams, RemoteFinishParams,
                   RemoteCommandParams, RemoteControlParams, RemoteReconcileParams>();
  // The attachment schema is read from inside the Permissions entry, as the item schema of its
  // `attachments` list, so this comparison is written out by hand instead of going through
  // expect_all_match.
  EXPECT_EQ(field_names<Attachment>(),
            schema_members(def("Permissions").at("properties").at("attachments").at("items")));

  // The settings record carries `image_generation`, which the schema leaves out so that the
  // desktop channel refuses it; otherwise the members are the same.
  auto settings = field_names<Settings>();
  std::erase(settings, "image_generation");
  auto schema = schema_members(def("Settings"));
  // Sets ignore order, so for Settings this checks only which members exist. The order in which
  // they are written is pinned by SettingsTextIsByteExact.
  EXPECT_EQ(std::set<std::string>(settings.begin(), settings.end()),
            std::set<std::string>(schema.begin(), schema.end()));

  // Choices read by name hold the schema's values in the schema's order.
  auto names = [](auto e) {
    std::vector<std::string> out;
    for (auto n : enum_names(e)) out.emplace_back(n);
    return out;
  };
  auto values = [](std::string_view name) {
    std::vector<std::string> out;
    for (const auto& v : def(name).at("enum").get_array()) out.emplace_back(v.get_string());
    return out;
  };
  EXPECT_EQ(names(InputKind{}), values("InputKind"));
  EXPECT_EQ(names(ConversationUpdateKind{}), values("ConversationUpdateKind"));
  EXPECT_EQ(names(Remember{}), values("Remember"));
  EXPECT_EQ(names(TargetKind{}), values("TargetKind"));
  EXPECT_EQ(names(StepGroup{}), values("StepGroup"));
  EXPECT_EQ(names(BrowserMode{}), values("BrowserMode"));
  EXPECT_EQ(names(BrowserChannel{}), values("BrowserChannel"));
  EXPECT_EQ(names(StudioSurfaceMode{}), values("StudioSurfaceMode"));
  EXPECT_EQ(names(StudioLocale{}), values("StudioLocale"));
  EXPECT_EQ(names(StudioTheme{}), values("StudioTheme"));
  EXPECT_EQ(names(RemoteControlAction{}), values("RemoteControlAction"));
  EXPECT_EQ(names(ReasoningEffort{}), values("ReasoningEffort"));
  // Some choices have no lookup by their own name here: their values are listed on the member of
  // the record that uses them. This walks from the record to that member's `enum`, and the
  // comparison is again sensitive to order.
  auto member_values = [](std::string_view record, std::string_view member) {
    std::vector<std::string> out;
    for (const auto& v : def(record).at("properties").at(member).at("enum").get_array())
      out.emplace_back(v.get_string());
    return out;
  };
  EXPECT_EQ(names(PermissionMode{}), member_values("Permissions", "mode"));
  EXPECT_EQ(names(ShellAccess{}), member_values("Permissions", "shell"));
}

// Wraps read_record so that readers of different record types share one plain function signature
// and fit in one table. The record and the error are dropped; only success or failure is kept.
template <class T>
bool reads(const json::Value& v) {
  return bool(read_record<T>(v));
}

// What the readers take past the schema check, and what they refuse that it lets through.
TEST(ProtocolRecords, ReadersKeepTheirRecordsRules) {
  struct Row {
    bool (*read)(const json::Value&);
    std::string params;
    bool accepted;
  };
  // Spliced as raw text after a `"permissions":` key, with the remaining members or the closing
  // brace appended by each row. It has to stay valid for the Permissions reader, otherwise the
  // rows that expect acceptance fail and the refusals no longer show what they are meant to.
  const std::string grant = R"({"version":3,"revision":1,"mode":"scoped","origins":[],"desktop":false,"mcp_tools":[]})";
  // Number rows sit on the edges of the integer types: 4294967295 is the largest 32-bit unsigned
  // value, 18446744073709551615 the largest 64-bit unsigned one and 9223372036854775807 the
  // largest 64-bit signed one. Whole values spelled 1.0, 5.0 or 1e2 are refused, so the spelling
  // counts as well as the value. Choice names are case-sensitive ("Steer", "Host"). Null is taken
  // for `limit` but refused for `desktop`, which may be left out but not nulled.
  const std::vector<Row> rows = {
      {&reads<RunGrantParams>, R"({"run_id":"r","expected_revision":4294967295,"permissions":)" + grant + "}", true},
      {&reads<RunGrantParams>, R"({"run_id":"r","expected_revision":4294967296,"permissions":)" + grant + "}", false},
      {&reads<RunGrantParams>, R"({"run_id":"r","expected_revision":1.0,"permissions":)" + grant + "}", false},
      {&reads<AfterParams>, R"({"after":18446744073709551615})", true},
      {&reads<AfterParams>, R"({"after":5.0})", false},
      {&reads<AfterParams>, R"({"after":1e2})", false},
      {&reads<AfterParams>, R"({"after":-1})", false},
      {&reads<ResumeRun>, R"({"run_id":"r","request_id":"q","generation":0,"x":1})", false},
      {&reads<ConversationResultsParams>, R"({"id":"c","before":9223372036854775807})", true},
      {&reads<ConversationResultsParams>, R"({"id":"c","before":9223372036854775808})", false},
      {&reads<ConversationPageParams>, R"({"before":["t","i"],"limit":null})", true},
      {&reads<ConversationPageParams>, R"({"before":["t"]})", false},
      {&reads<RunInputParams>, R"({"run_id":"r","client_request_id":"c","kind":"Steer","text":"t"})", false},
      {&reads<RunStartParams>, R"({"permissions":)" + grant + R"(,"client_request_id":"c","prompt":"p"})", true},
      {&reads<RunStartParams>, R"({"permissions":)" + grant + R"(,"client_request_id":"c"})", false},
      {&reads<Permissions>, R"({"version":2,"revision":1,"mode":"scoped"})", true},
      {&reads<Permissions>, R"({"version":3,"revision":4294967296,"mode":"scoped"})", false},
      {&reads<Permissions>, R"({"version":3,"revision":1,"mode":"scoped","shell":"Host"})", false},
      {&reads<Permissions>, R"({"version":3,"revision":1,"mode":"root"})", false},
      {&reads<Permissions>, R"({"version":3,"revision":1,"mode":"scoped","extra":true})", false},
      {&reads<Permissions>,
       R"({"version":3,"revision":1,"mode":"scoped","attachments":[{"path":"/a","name":"a","kind":"folder"}]})", true},
      {&reads<Permissions>, R"({"version":3,"revision":1,"mode":"scoped","attachments":[{"path":"/a","name":"a"}]})",
       false},
      {&reads<Permissions>, R"({"version":3,"revision":1,"mode":"scoped","desktop":null})", false},
      {&reads<Capabilities>, R"({"browser":true})", false},
      {&reads<BrowserConnectParams>, R"({"mode":"Pane","channel":"chrome"})", false},
      {&reads<BrowserConnectParams>, R"({"mode":"pane"})", false},
      {&reads<RemoteValidateParams>, R"({"grant_revision":-1,"permissions":{}})", false},
      {&reads<RemoteControlParams>, R"({"action":"draft.delete"})", false},
      {&reads<RemoteControlParams>, R"({"action":"draft.move"})", true},
      {&reads<McpSaveParams>, R"({"config":{"id":"x"}})", true},
      {&reads<StudioEnvironment>, R"({"locale":"de","theme":"dark"})", false},
      {&reads<StudioSettingsSet>, R"({"id":"i","desktop":{"mode":"docked"}})", false},
      {&reads<ApprovalForgetParams>, R"({"entry":{"kind":"app","id":"a","group":"Text"}})", false},
      {&reads<ConversationSubmitParams>,
       R"({"prompt":"p","permissions":)" + grant + R"(,"submission_id":"s","kind":"follow_up"})", true},
  };
  for (const auto& row : rows) {
    auto params = json::parse(row.params);
    // Parsing is asserted on its own, so a row expecting refusal can pass only because the reader
    // refused it, not because its JSON was malformed.
    ASSERT_TRUE(params) << row.params;
    EXPECT_EQ(row.read(params.value()), row.accepted) << row.params;
  }
}

TEST(ProtocolRecords, OptionalMembersReadNullAndAbsenceAlike) {
  // Both spellings must give equal records with an empty `offset`, so code using the record cannot
  // tell whether a client sent null or nothing.
  auto absent = read_record<ProcessLogParams>(json::parse(R"({"id":"p"})").value());
  auto null = read_record<ProcessLogParams>(json::parse(R"({"id":"p","offset":null})").value());
  ASSERT_TRUE(absent && null);
  EXPECT_EQ(absent.value(), null.value());
  EXPECT_FALSE(absent.value().offset.has_value());

  auto keep = read_record<StudioUninstallParams>(json::parse(R"({"id":"i"})").value());
  ASSERT_TRUE(keep);
  // Leaving `keep_data` out reads as false, so an uninstall request has to ask explicitly for data
  // to be kept.
  EXPECT_FALSE(keep.value().keep_data);

  auto finish = read_record<RemoteFinishParams>(json::parse(R"({"command_id":"c"})").value());
  ASSERT_TRUE(finish);
  // `result` is held as a JSON value, and absence becomes JSON null instead of an error.
  EXPECT_TRUE(finish.value().result.is_null());
}

TEST(ProtocolRecords, GrantsFromOtherRoadsTakeTheReadersDefaults) {
  // Only version, revision and mode are given; everything else must come from the reader. Note
  // that "full_access" does not widen the other members: shell stays disabled and network stays
  // false until the grant says otherwise.
  auto grant = read_record<Permissions>(json::parse(R"({"version":3,"revision":7,"mode":"full_access"})").value());
  ASSERT_TRUE(grant);
  EXPECT_TRUE(grant.value().origins.empty());
  EXPECT_TRUE(grant.value().mcp_tools.empty());
  EXPECT_FALSE(grant.value().desktop);
  EXPECT_EQ(grant.value().shell, ShellAccess::disabled);
  // Writing the grant back spells out each default, with `workspace` and `working_directory` as
  // null. A change to a default or to the member order changes this text.
  EXPECT_EQ(
      record_text(grant.value()),
      R"({"version":3,"revision":7,"mode":"full_access","origins":[],"desktop":false,"temporary_input_source":false,)"
      R"("mcp_tools":[],"workspace":null,"working_directory":null,"attachments":[],"shell":"disabled","network":false,)"
      R"("keep_preview":false})");
}

// A stored run request holds all seven members in the record's order, absent ones as null.
TEST(ProtocolRecords, StoredRunRequestWritesEveryMemberInOrder) {
  // The input puts prompt first, leaves out project_id, resume_run_id and settings, and gives
  // conversation_id as null, so the output order can come only from the record and not from the
  // request.
  auto start = read_record<RunStartParams>(json::parse(
                                               R"({"prompt":"hi","conversation_id":null,"client_request_id":"c",
          "permissions":{"version":3,"revision":1,"mode":"read_only","origins":[],"desktop":false,"mcp_tools":[]}})")
                                               .value());
  ASSERT_TRUE(start);
  const std::string text = record_text(start.value());
  // Only the start and the end of the text are pinned. The middle is the permissions object, whose
  // full text is checked by the grant test above.
  EXPECT_TRUE(
      text.starts_with(R"({"project_id":null,"resume_run_id":null,"settings":null,"permissions":{"version":3,)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(,"client_request_id":"c","conversation_id":null,"prompt":"hi"})")) << text;
  // Reading the stored text back must give an equal record, so the nulls added by the writer are
  // not mistaken for values the request had set.
  auto again = read_record_text<RunStartParams>(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), start.value());
}

TEST(ProtocolRecords, SettingsTextIsByteExact) {
  struct Row {
    std::string in;
    std::string out;
  };
  // Unset members follow two rules. `reasoning_effort`, `context_window` and
  // `minimum_context_window` are written as null, while `web_search`, `image_generation`,
  // `max_iterations` and `provider_account` are left out. A `max_iterations` of 0 is left out too,
  // but 12 is written. An empty `web_search` object counts as set and is filled in: two empty
  // domain lists and a null `max_uses`. `max_output_tokens` becomes 8192 when not given.
  const std::vector<Row> rows = {
      {R"({"locale":"vi","model":"m","provider":"openai"})",
       R"({"reasoning_effort":null,"provider":"openai","model":"m","locale":"vi","context_window":null,)"
       R"("minimum_context_window":null,"max_output_tokens":8192,"supports_tools":false,"supports_vision":false})"},
      {R"({"provider":"openai","model":"m","locale":"vi","max_iterations":0,"reasoning_effort":null,"web_search":{}})",
       R"({"reasoning_effort":null,"web_search":{"allowed_domains":[],"blocked_domains":[],"max_uses":null},)"
       R"("provider":"openai","model":"m","locale":"vi","context_window":null,"minimum_context_window":null,)"
       R"("max_output_tokens":8192,"supports_tools":false,"supports_vision":false})"},
      {R"({"provider_account":"acct","supports_vision":true,"max_iterations":12,"context_window":200000,)"
       R"("minimum_context_window":8192,"reasoning_effort":"xhigh","provider":"kovra","model":"k","locale":"en",)"
       R"("image_generation":{"model":"img"}})",
       R"({"reasoning_effort":"xhigh","image_generation":{"model":"img","size":"auto","quality":"auto",)"
       R"("output_format":"png","action":"auto"},"provider":"kovra","model":"k","locale":"en","max_iterations":12,)"
       R"("context_window":200000,"minimum_context_window":8192,"max_output_tokens":8192,"supports_tools":false,)"
       R"("supports_vision":true,"provider_account":"acct"})"},
  };
  for (const auto& row : rows) {
    auto settings = read_record_text<Settings>(row.in);
    ASSERT_TRUE(settings) << row.in << ": " << settings.error().message;
    EXPECT_EQ(settings.value().to_json(), row.out);
    // Reads the written form back and compares records. In the second row this also shows that a
    // `max_iterations` of 0 equals an absent one, because the output no longer mentions it.
    auto again = read_record_text<Settings>(row.out);
    ASSERT_TRUE(again);
    EXPECT_EQ(again.value(), settings.value());
  }
  // A repeated member is refused outright instead of letting one of the two models win.
  EXPECT_FALSE(read_record_text<Settings>(R"({"provider":"openai","model":"m","locale":"vi","model":"n"})"));
  auto missing = read_record_text<Settings>(R"({"locale":"vi"})");
  ASSERT_FALSE(missing);
  // The message has to name the missing member in backticks; the rest of its wording is left open.
  EXPECT_NE(missing.error().message.find("`provider`"), std::string::npos) << missing.error().message;
}

TEST(ProtocolRecords, CapabilitiesWriteAllThreeFlags) {
  // The members arrive in reverse order and `web_search` is missing. The output restores the
  // record's order and shows that `web_search` defaults to true, whereas the table above refuses
  // an object that leaves out `computer`.
  auto caps = read_record<Capabilities>(json::parse(R"({"computer":false,"browser":true})").value());
  ASSERT_TRUE(caps);
  EXPECT_EQ(record_text(caps.value()), R"({"browser":true,"computer":false,"web_search":true})");
  EXPECT_EQ(record_value(caps.value()), json::parse(R"({"browser":true,"computer":false,"web_search":true})").value());
}

TEST(ProtocolRecords, ReasoningCapabilitiesValue) {
  // An effort list is written as names, and an empty optional effort as null instead of being
  // dropped.
  ReasoningCapabilities caps{{ReasoningEffort::low, ReasoningEffort::high}, std::nullopt, "catalog"};
  EXPECT_EQ(json::to_string(record_value(caps)),
            R"({"supported_efforts":["low","high"],"default_effort":null,"source":"catalog"})");
}

// The Studio readers name their record in every refusal, as the Studio request service shows it.
TEST(ProtocolRecords, StudioReadersNameTheirRecord) {
  struct Case {
    std::string params;
    std::string expected;
  };
  // A failed ASSERT inside this lambda returns from the lambda only: the remaining cases of that
  // reader are skipped, but the checks for the other readers still run. `read` is generic because
  // each reader returns a different result type.
  auto check = [](auto read, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      auto r = read(json::parse(c.params).value());
      ASSERT_FALSE(r) << c.params;
      // Searches for a fragment, so the message may say more around it. Without "with N elements",
      // an expected text would also match the longer array message.
      EXPECT_NE(r.error().message.find(c.expected), std::string::npos) << r.error().message;
    }
  };
  // These records can also be given as an array, with members taken by position. A value that is
  // neither form is refused with the bare record name, while an array that is too short is refused
  // with the full element count: 3 here, 4 and 2 for the next two records.
  check(&read_record<StudioSettingsSet>,
        {{R"("x")", "expected struct StudioSettingsSet"}, {"[]", "expected struct StudioSettingsSet with 3 elements"}});
  check(&read_record<StudioConnectionAuthorize>,
        {{"7", "expected struct StudioConnectionAuthorize"},
         {R"(["i"])", "expected struct StudioConnectionAuthorize with 4 elements"}});
  check(&read_record<StudioGithubResolve>, {{"null", "expected struct StudioGithubResolve"},
                                            {"[]", "expected struct StudioGithubResolve with 2 elements"}});
  // One element is enough here although the refusal of `[]` speaks of 3: the first position fills
  // `id`, and the two trailing members may be left off.
  auto short_ok = read_record<StudioSettingsSet>(json::parse(R"(["i"])").value());
  ASSERT_TRUE(short_ok);
  EXPECT_EQ(short_ok.value().id, "i");
}

}  // namespace
}  // namespace kovra::runtime::protocol
