// The protocol document's frame and structure: what every request check relies on.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_types/history_schema.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/json_schema.hpp"
#include "kovra/runtime/protocol/schema.hpp"

namespace kovra::runtime::protocol {
namespace {

// method=params record, family by family, in the order the families list them.
constexpr std::string_view kCatalogue[] = {
    "bootstrap=Empty",
    "settings.save=Settings",
    "conversation.list=ConversationListParams conversation.get=IdParams conversation.delete=IdParams "
    "conversation.compact=ConversationCompactParams conversation.results=ConversationResultsParams "
    "conversation.page=ConversationPageParams conversation.fork=ConversationForkParams "
    "conversation.execution=ConversationExecutionParams conversation.update=ConversationUpdateParams "
    "conversation.submit=ConversationSubmitParams conversation.submission.get=SubmissionIdParams "
    "conversation.submission.cancel=SubmissionIdParams conversation.submission.outbox=NoParams "
    "conversation.submission.retry=SubmissionRetryParams conversation.resource.get=ResourceGetParams "
    "conversation.resource.save=ResourceSaveParams",
    "run.start=RunStartParams run.resume=ResumeRun run.cancel=RunIdParams run.model=RunModelParams "
    "run.lookup=RunLookupParams run.input=RunInputParams run.grant=RunGrantParams",
    "approval.resolve=ApprovalResolveParams approval.remembered=Empty approval.forget=ApprovalForgetParams",
    "control.stop_shortcut=StopShortcutParams control.stop=Empty",
    "browser.connect=BrowserConnectParams browser.disconnect=Empty browser.observe=Empty",
    "native.status=Empty native.connect=Empty native.observe=DesktopObserve native.disconnect=Empty",
    "credential.save=CredentialSaveParams credential.delete=CredentialDeleteParams credential.status=Empty",
    "provider.models=ProviderModelsParams provider.capabilities=ProviderCapabilitiesParams",
    "mcp.list=NoParams mcp.choose=McpChooseParams mcp.marketplace=McpMarketplaceParams "
    "mcp.detail=McpDetailParams mcp.get=ConnectionParams mcp.connect=ConnectionParams "
    "mcp.remove=ConnectionParams mcp.authenticate=ConnectionParams mcp.enable=ConnectionEnableParams "
    "mcp.add=McpSaveParams mcp.update=McpSaveParams",
    "account.login=AccountLoginParams account.status=AccountStatusParams account.logout=NoParams "
    "account.claim=AccountClaimParams account.bootstrap=Empty account.business=AccountBusinessParams "
    "account.onboarding=AccountOnboardingParams",
    "events.list=AfterParams",
    "project.choose=Empty project.list=ProjectListParams project.get=ProjectGetParams "
    "project.create=ProjectCreateParams project.open=ProjectOpenParams project.update=ProjectUpdateParams "
    "project.archive=ProjectArchiveParams project.relocate=ProjectRelocateParams",
    "process.list=Empty process.stop=ProcessStopParams process.log=ProcessLogParams",
    "file.open=FileOpenParams file.exists=FileExistsParams",
    "appearance.get=Empty appearance.update=AppearanceUpdateParams appearance.import=Empty "
    "appearance.export=AppearanceExportParams",
    "attachments.choose=AttachmentsChooseParams attachments.resolve=AttachmentsResolveParams "
    "attachments.thumbnail=AttachmentsThumbnailParams",
    "result.reveal=ResultRevealParams",
    "remote.configuration=NoParams remote.configure=RemoteConfigureParams remote.outbox=AfterParams "
    "remote.validate=RemoteValidateParams remote.admit=RemoteAdmitParams remote.finish=RemoteFinishParams "
    "remote.mutate=RemoteCommandParams remote.control=RemoteControlParams "
    "remote.lookup=RemoteCommandParams remote.reconcile=RemoteReconcileParams",
    "capabilities.save=Capabilities",
    "agent.stop=AgentStopParams",
    "skill.list=SkillListParams skill.get=SkillIdParams skill.import=SkillImportParams "
    "skill.enable=SkillEnableParams skill.remove=SkillIdParams skill.trust=SkillTrustParams "
    "skill.trust.status=SkillTrustStatusParams skill.git.inspect=SkillGitInspectParams "
    "skill.git.install=SkillGitInstallParams skill.operation=SkillOperationParams "
    "skill.cancel=SkillOperationParams skill.update=SkillIdParams skill.choose=NoParams",
    "cloud.request=CloudRequest cloud.workspace=CloudWorkspaceParams "
    "cloud.website.bounds=WebsitePreviewBounds cloud.website.navigate=WebsitePreviewNavigation",
    "studio.list=Empty studio.uninstall=StudioUninstallParams studio.backups=StudioIdParams "
    "studio.backup.create=StudioIdParams studio.backup.restore=StudioRestoreParams "
    "studio.developer.set=StudioDeveloperParams studio.tools=StudioIdParams "
    "studio.settings.get=StudioIdParams studio.folder.revoke=StudioFolderParams "
    "studio.trust.set=StudioTrustParams studio.settings.set=StudioSettingsSet studio.drafts=Empty "
    "studio.github.resolve=StudioGithubResolve studio.plan.install=StudioPlanInstall "
    "studio.github.check=StudioIdParams studio.connection.set=StudioConnectionParams "
    "studio.connection.clear=StudioConnectionParams studio.connection.authorize=StudioConnectionAuthorize "
    "studio.connection.complete=StudioConnectionParams studio.draft.publish=StudioDraftParams "
    "studio.versions=StudioIdParams studio.version.restore=StudioVersionRestoreParams studio.install=Empty "
    "studio.export=StudioIdParams studio.create=StudioCreateParams studio.folder.choose=StudioFolderParams "
    "studio.environment=StudioEnvironment studio.surface.place=StudioSurfacePlace "
    "studio.surface.detach=StudioIdParams studio.surface.attach=StudioIdParams "
    "studio.surface.close=StudioIdParams",
    "github.account=Empty github.account.set=GithubAccountSet github.account.clear=Empty "
    "github.account.machine=GithubAccountMachine",
    "device.approval.resolve=DeviceApprovalResolveParams",
};

// Records that describe replies, events and tool inputs: no branch reaches them.
const std::set<std::string> kUnreachable = {"RunRecovery",
                                            "RunStatus",
                                            "Action",
                                            "NativeAction",
                                            "NativeKey",
                                            "BrowserKey",
                                            "ContextStats",
                                            "OutputReference",
                                            "CompactionSummary",
                                            "CompactionCheckpoint",
                                            "ConversationSearchInput",
                                            "ConversationReadInput",
                                            "ToolEvidence",
                                            "ResultPage",
                                            "RunFailure",
                                            "CheckpointRetention",
                                            "Project",
                                            "EmbeddingIdentity",
                                            "RetrievalConfiguration",
                                            "BrowserSequence",
                                            "ComputerSequence",
                                            "BrowserObservationOptions",
                                            "VisualTargetRegion",
                                            "SkillDescriptor",
                                            "SkillRevision",
                                            "SkillResource",
                                            "SkillActivation",
                                            "SkillError",
                                            "SubmissionReceipt",
                                            "NativeWindowCommandKey",
                                            "DesktopSemanticAction",
                                            "ComputerResultObservation",
                                            "RpcErrorCode"};

// Returns a reference into the validator's own parsed document, not a copy, so every test here
// looks at the same tree that requests are checked against.
const json::Object& document() { return validator().document().get_object(); }
const json::Object& defs() { return document().at("$defs").get_object(); }

// Walks depth first and appends each `$ref` string to `out` in document order, keeping duplicates
// and never clearing what `out` already holds. It does not follow a reference, so records that
// refer to each other cannot make it loop; following them is the caller's job.
void collect_refs(const json::Value& v, std::vector<std::string>& out) {
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) {
      // Only a string value counts as a reference. A record could declare a property that is
      // itself called `$ref`, whose value is a schema object:
      // {"properties":{"$ref":{"$ref":"#/$defs/E"}}} descends through the outer member and yields
      // "#/$defs/E" once.
      if (m.key() == "$ref" && m.value().is_string())
        out.emplace_back(m.value().get_string());
      else
        collect_refs(m.value(), out);
    }
  } else if (const auto* a = v.if_array()) {
    // Strings, numbers, booleans and null match neither branch, which is what ends the recursion.
    for (const auto& item : *a) collect_refs(item, out);
  }
}

// "#/$defs/IdParams" becomes "IdParams". A reference that points elsewhere becomes an empty name,
// and a deeper pointer such as "#/$defs/A/properties/b" keeps its tail "A/properties/b"; the
// resolve test looks both up in `$defs` like any other name.
std::string def_name(std::string_view ref) {
  constexpr std::string_view prefix = "#/$defs/";
  return ref.starts_with(prefix) ? std::string(ref.substr(prefix.size())) : std::string();
}

TEST(ProtocolSchema, FrameHoldsTheDocumentMembers) {
  const auto& doc = document();
  EXPECT_EQ(doc.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
  // Only the tail is compared, which leaves the host part of the identifier free to change while
  // the path and its v3 stay fixed.
  EXPECT_TRUE(std::string_view(doc.at("$id").get_string()).ends_with("/schemas/desktop/protocol/v3"));
  EXPECT_EQ(doc.at("title"), "Kovra Desktop Protocol");
  EXPECT_EQ(doc.at("protocol_version"), 3);
  EXPECT_EQ(doc.at("type"), "object");
  // Array equality includes order, so reordering the three names fails here even though it would
  // mean the same to a validator.
  EXPECT_EQ(doc.at("required"), json::parse(R"(["id","method","params"])").value());
  EXPECT_EQ(doc.at("additionalProperties"), false);
  const auto& props = doc.at("properties").get_object();
  // The whole object is compared, so an added keyword fails as surely as a changed bound: an id is
  // a string of 1 to 128 characters and carries no pattern.
  EXPECT_EQ(props.at("id"), json::parse(R"({"type":"string","minLength":1,"maxLength":128})").value());
  // At this level `params` is any object. The shape for a given method comes from the matching
  // `oneOf` branch, which the catalogue test covers.
  EXPECT_EQ(props.at("params"), json::parse(R"({"type":"object"})").value());
}

// Compares text, not values: a different indent, member order or missing final newline in the
// schema text fails here, though a parsed comparison would not notice the whitespace.
TEST(ProtocolSchema, TextIsTheTwoSpacePrettyFormEndingInANewline) {
  EXPECT_EQ(json::to_pretty_string(validator().document()), schema_text());
}

// The map sorts by method name, so the order of kCatalogue itself is not compared. What is held is
// that the enum and the branches agree index by index, that each pair matches its catalogue entry,
// and that three positions stay put.
TEST(ProtocolSchema, MethodEnumAndBranchesListTheCatalogueInOneOrder) {
  std::map<std::string, std::string> catalogue;
  // Adjacent literals in a family are joined by the compiler, so the space at the end of each
  // piece is what separates two entries. Without it
  // "conversation.compact=ConversationCompactParams" and the entry after it would read as one
  // word, and the count below would be 146.
  for (std::string_view family : kCatalogue) {
    std::istringstream words{std::string(family)};
    for (std::string word; words >> word;) {
      // For "run.start=RunStartParams" `eq` is 9, giving the key "run.start" and the value
      // "RunStartParams".
      auto eq = word.find('=');
      // emplace leaves an existing key alone and reports false, so a method listed twice stops the
      // test instead of silently replacing its record.
      ASSERT_TRUE(catalogue.emplace(word.substr(0, eq), word.substr(eq + 1)).second) << word;
    }
  }
  ASSERT_EQ(catalogue.size(), 147u);

  const auto& names = document().at("properties").at("method").at("enum").get_array();
  const auto& branches = document().at("oneOf").get_array();
  // Both sizes are asserted before the loop because it indexes `branches` with positions taken
  // from `names`; a shorter array must end the test before that read. A new method needs its
  // catalogue entry and all three counts raised.
  ASSERT_EQ(names.size(), 147u);
  ASSERT_EQ(branches.size(), 147u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name(names[i].get_string());
    const auto& branch = branches[i].get_object();
    EXPECT_EQ(branch.size(), 1u) << name;  // `properties` only: no `required` or other keyword
    const auto& props = branch.at("properties").get_object();
    EXPECT_EQ(props.size(), 2u) << name;
    EXPECT_EQ(props.at("method"), json::Value(json::Object{{"const", name}})) << name;
    // Must stay ahead of the lookups below: operator[] on a std::map inserts an empty record name
    // for an unknown method, which would blur the failure.
    ASSERT_TRUE(catalogue.contains(name)) << name;
    // For "run.start" the expected value is {"$ref":"#/$defs/RunStartParams"} and nothing beside
    // it, so a branch cannot add constraints of its own to the record.
    EXPECT_EQ(props.at("params"), json::Value(json::Object{{"$ref", "#/$defs/" + catalogue[name]}})) << name;
    // Checks the validator's own method lookup against the same entry, so what it reports for a
    // method cannot differ from what the branch refers to.
    EXPECT_EQ(validator().params_record(name), catalogue[name]);
  }
  EXPECT_EQ(names[0], "bootstrap");
  EXPECT_EQ(names[5], "run.start");
  EXPECT_EQ(names[146], "device.approval.resolve");
}

// The counts tie together: 143 records reached from the branches plus the 33 names in kUnreachable
// make the 176 definitions. Adding a record changes the total and one of the other two.
TEST(ProtocolSchema, DefsAreTheRecordsOfTheCatalogueAndEveryReferenceResolves) {
  EXPECT_EQ(defs().size(), 176u);
  std::vector<std::string> refs;
  // Starts from the document root, so references inside records that no branch reaches must
  // resolve as well.
  collect_refs(validator().document(), refs);
  for (const auto& ref : refs) {
    const std::string name = def_name(ref);
    EXPECT_TRUE(defs().contains(name)) << ref;
  }
  // Reachable from the branches: the params records and whatever they refer to.
  std::set<std::string> reached;
  // A worklist: seeded with the references in the branches, then fed with those of each record
  // visited, until nothing is left to follow.
  std::vector<std::string> pending;
  collect_refs(document().at("oneOf"), pending);
  while (!pending.empty()) {
    std::string name = def_name(pending.back());
    pending.pop_back();
    // A record already seen is not expanded again. This is what ends the loop when records refer
    // to themselves or to each other, and it saves work on shared ones.
    if (!reached.insert(name).second) continue;
    collect_refs(defs().at(name), pending);
  }
  EXPECT_EQ(reached.size(), 143u);
  std::set<std::string> unreached;
  for (const auto& m : defs())
    if (!reached.contains(std::string(m.key()))) unreached.emplace(m.key());
  // Set equality fails in both directions: for a new record that nothing refers to, and for a
  // listed one that a branch has begun to reach. Either way kUnreachable has to be updated.
  EXPECT_EQ(unreached, kUnreachable);
}

TEST(ProtocolSchema, UsesNoKeywordTheValidatorIgnores) {
  // A keyword the validator skips would look like a constraint and check nothing. The failure is
  // non-fatal, so one run lists each offending location.
  for (const auto& kw : json_schema::unsupported_keywords(validator().document())) {
    // The match is on the full location, so a member of the same name deeper in the document is
    // still reported.
    if (kw.location == "/protocol_version") continue;  // the document's own member, not a keyword
    ADD_FAILURE() << kw.location << ": " << kw.keyword;
  }
}

// The set folds methods that share a record, such as the many that take Empty, which is why 147
// methods give 102 records. Only the top level of each record is examined, not the objects nested
// in it.
TEST(ProtocolSchema, EveryParamsRecordRefusesUndeclaredMembers) {
  std::set<std::string> records;
  for (const auto& name : validator().methods()) records.emplace(validator().params_record(name));
  EXPECT_EQ(records.size(), 102u);
  for (const auto& name : records) {
    const auto& record = defs().at(name).get_object();
    EXPECT_EQ(record.at("type"), "object") << name;
    EXPECT_EQ(record.at("additionalProperties"), false) << name;
  }
}

// Both sequences are listed in kUnreachable, so request checks never exercise their limits; this
// test pins them directly.
TEST(ProtocolSchema, SequencesCarryTheirAnnotationsAndLimits) {
  struct Case {
    std::string_view name;
    std::int64_t max_actions;
  };
  // The deadline is 60 for both, while the action limit differs: 16 for BrowserSequence and 8 for
  // ComputerSequence.
  for (const Case c : {Case{"BrowserSequence", 16}, Case{"ComputerSequence", 8}}) {
    const auto& seq = defs().at(c.name).get_object();
    EXPECT_EQ(seq.at("x-kovra-sequence"), true) << c.name;
    EXPECT_EQ(seq.at("x-kovra-deadline-seconds"), 60) << c.name;
    EXPECT_EQ(seq.at("properties").at("actions").at("maxItems"), c.max_actions) << c.name;
  }
  // Sizes only, not contents: adding or removing a value means changing the number here, while
  // swapping one value for another goes unnoticed by these four lines.
  EXPECT_EQ(defs().at("NativeKey").at("enum").get_array().size(), 47u);
  EXPECT_EQ(defs().at("RemoteControlAction").at("enum").get_array().size(), 22u);
  EXPECT_EQ(defs().at("CloudRequest").at("properties").at("operation").at("enum").get_array().size(), 43u);
  EXPECT_EQ(defs().at("CloudWorkspaceOperation").at("oneOf").get_array().size(), 47u);
}

// The history tools take their arguments in the forms of their own contract; the protocol
// document carries the same definitions, so the two must never drift apart.
TEST(ProtocolSchema, HistoryDefinitionsEqualTheToolContract) {
  // No branch reaches these two records, so a request could not reveal a difference; comparing
  // with the contract does.
  for (std::string_view name : {"ConversationSearchInput", "ConversationReadInput"}) {
    auto contract = agent_types::history_schema(name);
    ASSERT_TRUE(contract.has_value()) << name;
    EXPECT_EQ(defs().at(name), *contract) << name;
    // Equal values could still differ in member order, which the written forms keep.
    EXPECT_EQ(json::to_string(defs().at(name)), json::to_string(*contract)) << name;
  }
}

// In turn: two branches for one method, a branch without `params`, a `params` reference that
// resolves but lies outside `$defs`, no `oneOf` at all, and a dangling reference inside a
// definition.
TEST(ProtocolSchema, BuildRefusesAFrameWithoutOneBranchPerMethod) {
  const char* cases[] = {
      R"({"oneOf":[{"properties":{"method":{"const":"a"},"params":{"$ref":"#/$defs/E"}}},
                   {"properties":{"method":{"const":"a"},"params":{"$ref":"#/$defs/E"}}}],
          "$defs":{"E":{"type":"object"}}})",
      R"({"oneOf":[{"properties":{"method":{"const":"a"}}}]})",
      R"({"oneOf":[{"properties":{"method":{"const":"a"},"params":{"$ref":"#/properties/x"}}}],
          "properties":{"x":{}}})",
      R"({"type":"object"})",
      R"({"oneOf":[],"$defs":{"E":{"$ref":"#/$defs/Missing"}}})",
  };
  for (const char* text : cases) {
    // The texts are well-formed JSON, so parsing succeeds and the refusal comes from build.
    auto built = ProtocolValidator::build(json::parse(text).value());
    ASSERT_FALSE(built) << text;
    // All five share one code, and the message is not compared, so the test does not pin which
    // rule refused the frame.
    EXPECT_EQ(built.error().code, "protocol_schema") << text;
  }
}

}  // namespace
}  // namespace kovra::runtime::protocol
