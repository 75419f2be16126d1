// Validating a Studio: the report's JSON form, the skills' mentions of actions, the three runs of
// the migration check over real SQLite stores (with an installed Studio's data beside them), and
// the draft check over a real state database, from the lookups to the removal of its folder.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite_test_support.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/runtime/drafts/draft_check.hpp"
#include "kovra/runtime/drafts/migration_check.hpp"
#include "kovra/runtime/drafts/skill_mentions.hpp"
#include "kovra/runtime/drafts/validate_studio.hpp"
#include "kovra/runtime/drafts/validation_report.hpp"
#include "kovra/runtime/store/studio_access.hpp"
#include "kovra/runtime/studios/store_preparation.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/runtime/studios/studio_skills.hpp"
#include "kovra/studio_package/parsing.hpp"
#include "kovra/studio_stores/store_files.hpp"
#include "runtime/method_test_support.hpp"
#include "runtime/store_lock.hpp"
#include "support/studio_archives.hpp"

namespace kovra::runtime::drafts::validation_tests {
namespace {

namespace fs = std::filesystem;
namespace ts = kovra::test_support;
using kovra::testing::TempDir;

// Joins the stage names with commas in the order the report holds them, so one string comparison
// checks both which stages exist and their order. A report without groups gives an empty string.
std::string groups_of(const json::Object& report) {
  std::string out;
  for (const auto& group : report.at("groups").as_array()) {
    if (!out.empty()) out += ",";
    out += group.at("group").as_string();
  }
  return out;
}

// A stage takes its place at the first call that names it, whatever kind of call that is, and
// later calls do not move it. Core is named by a skip, then data, so core stays ahead of data
// although its problem is added after the data warning.
TEST(ValidationReportJson, StagesKeepTheOrderOfFirstUseAndOnlyProblemsFail) {
  // With nothing recorded the report counts as passed, and the studio and digest are null until
  // they are set.
  ValidationReport empty;
  EXPECT_EQ(json::to_string(empty.to_json()), R"({"passed":true,"studio":null,"digest":null,"groups":[]})");

  ValidationReport report;
  report.skip(kCoreStage, "first");
  report.warning(kDataStage, "careful");
  report.skip(kCoreStage, "later");        // a later reason replaces the earlier one
  report.problem(kCoreStage, "broken");    // and stays beside the problem
  report.problem(kInterfaceStage, "same");
  report.problem(kInterfaceStage, "same");  // identical texts are both kept
  report.stage(kManifestStage);            // a stage that ran and found nothing
  EXPECT_EQ(json::to_string(report.to_json()),
            R"({"passed":false,"studio":null,"digest":null,"groups":[)"
            R"({"group":"core","passed":false,"problems":["broken"],"warnings":[],"skipped":"later"},)"
            R"({"group":"data","passed":true,"problems":[],"warnings":["careful"],"skipped":null},)"
            R"({"group":"interface","passed":false,"problems":["same","same"],"warnings":[],"skipped":null},)"
            R"({"group":"manifest","passed":true,"problems":[],"warnings":[],"skipped":null}]})");

  // The manifest lists vi before en while the report gives en first, so the expected text does not
  // follow the source order. The single stage is only skipped, which leaves the report passed.
  ValidationReport named;
  auto manifest = studio_package::parse_manifest(
      R"({"contract":1,"id":"com.example.notes","name":{"vi":"Ghi chú","en":"Notes"},"version":"2.0.0",)"
      R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}}})");
  ASSERT_TRUE(manifest) << manifest.error().message;
  named.studio = *manifest;
  named.digest = "ab";
  named.skip(kInterfaceStage, "later");
  EXPECT_EQ(
      json::to_string(named.to_json()),
      R"({"passed":true,"studio":{"id":"com.example.notes","version":"2.0.0","name":{"en":"Notes","vi":"Ghi chú"}},)"
      R"("digest":"ab","groups":[{"group":"interface","passed":true,"problems":[],"warnings":[],)"
      R"("skipped":"later"}]})");
}

// The namespaces come from the action names handed in: `notes.list` and `notes.add` make `notes`
// the only one, so a mention under any other prefix is left alone.
TEST(SkillMentions, OnlyBacktickedNamesOfTheCoresNamespacesAreChecked) {
  TempDir dir;
  // Writes a real SKILL.md and reads it back as a revision. Cases that reuse the name "a"
  // overwrite the same file, and the digest is computed from the same text each time, so the
  // integrity map matches what is on disk.
  auto skill = [&](const std::string& name, const std::string& body) {
    const std::string text = "---\nname: " + name + "\ndescription: Helps.\n---\n" + body + "\n";
    const std::string path = "skills/" + name + "/SKILL.md";
    fs::create_directories((dir.path() / path).parent_path());
    kovra::testing::write_file(dir.path() / path, text);
    studios::IntegrityMap integrity{{path, sha256_hex(text)}};
    auto revision = studios::studio_skill_revision("skills/" + name, integrity, dir.path(), "studio-validate", "1");
    EXPECT_TRUE(revision) << revision.error().message;
    return *revision;
  };
  // The expected sentence says that the skill mentions the action but the core does not have it.
  // The name is quoted exactly as it was written in the skill.
  const auto missing = [](const std::string& named, const std::string& mention) {
    return "Skill " + named + " nhắc tới `" + mention + "` nhưng lõi không có hành động này.";
  };
  struct Case {
    std::string body;
    std::vector<std::string> problems;
  };
  // Each row is judged against the actions notes.list and notes.add. A problem is given per
  // mention, not per distinct name, so the same missing action twice gives two equal texts. The
  // last row shows that digits, underscores and further dots belong to the name, which is reported
  // whole.
  const std::vector<Case> cases = {
      {"Use `notes.remove` to clean up.", {missing("a", "notes.remove")}},
      {"Call `other.thing` or `notes.add`.", {}},           // another namespace; an action there
      {"`Notes.remove`, `notes..remove`, `notes.`", {}},      // not mentions
      {"`notes.remove` then `notes.remove`", {missing("a", "notes.remove"), missing("a", "notes.remove")}},
      {"notes.remove outside backticks, `x` `notes.list`", {}},
      {"`notes.old_2.sub`", {missing("a", "notes.old_2.sub")}},
  };
  for (const auto& c : cases) {
    ValidationReport report;
    check_skill_mentions(report, {skill("a", c.body)}, {"notes.list", "notes.add"});
    // The stage may be absent when there is nothing to report, so a null result is compared as an
    // empty list of problems.
    const auto* stage = report.find(kSkillsStage);
    EXPECT_EQ(stage ? stage->problems : std::vector<std::string>{}, c.problems) << c.body;
  }
  // Action names without a namespace check nothing.
  ValidationReport report;
  // The action "list" has no dot and so gives no namespace; `list.all` is therefore no mention to
  // check, and the report does not even get a skills stage.
  check_skill_mentions(report, {skill("b", "`list.all`")}, {"list"});
  EXPECT_EQ(report.find(kSkillsStage), nullptr);
}

// A package folder with one SQLite store "main" (migrations in `migrations/`) and one folder store.
struct MigrationCheck : ::testing::Test {
  // Writes the migration into the package and records its digest under the path relative to the
  // package, so the map passed to the check agrees with the folder. A test has to call this before
  // check().
  void migration(const std::string& name, const std::string& sql) {
    const std::string path = "migrations/" + name;
    fs::create_directories(package / "migrations");
    kovra::testing::write_file(package / path, sql);
    files[path] = sha256_hex(sql);
  }

  // The argument is raw JSON placed as the value of "stores", so it must be a complete array; "[]"
  // declares no stores.
  studio_contract::StudioManifest manifest(const std::string& stores) {
    auto parsed = studio_package::parse_manifest(
        R"({"contract":1,"id":"com.example.notes","name":{"en":"Notes"},"version":"1.0.0",)"
        R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},"stores":)" +
        stores + "}");
    EXPECT_TRUE(parsed) << parsed.error().message;
    return *parsed;
  }

  // Without existing data only the run on empty stores has anything to work on. The result is the
  // data folder that run made, or nothing when a migration failed there. The SQL runs inside the
  // test executable instead of in a worker.
  std::optional<fs::path> check(const studio_contract::StudioManifest& m, ValidationReport& report,
                                std::optional<fs::path> existing = std::nullopt) {
    return check_migrations(report, MigrationCheckInputs{.manifest = m,
                                                         .package_folder = package,
                                                         .files = files,
                                                         .temporary_folder = temporary,
                                                         .existing_data = existing,
                                                         .road = studios::StoreSqlRoad::this_process});
  }

  // This must stay ahead of the two paths below: members are initialised in the order they are
  // declared, and both paths are built from it.
  TempDir dir;
  fs::path package = dir.path() / "package";
  fs::path temporary = dir.path() / "check";
  std::map<std::string, std::string> files;
};

// The SQLite store takes its SQL from the package's migrations folder; the folder store has no
// migrations and shows up only as a directory, data/stores/files.
constexpr std::string_view kStores =
    R"([{"key":"main","kind":"sqlite","migrations":"migrations"},{"key":"files","kind":"folder"}])";

// The data folder is made even when the manifest declares no store, but no stores folder appears
// inside it. The data stage is listed without problems, so a reader can tell that it ran.
TEST_F(MigrationCheck, WithoutStoresNothingIsMadeAndTheStageIsStillThere) {
  ValidationReport report;
  const auto data = check(manifest("[]"), report);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, temporary / "data");
  EXPECT_TRUE(fs::is_directory(*data));
  EXPECT_FALSE(fs::exists(*data / "stores"));
  EXPECT_EQ(groups_of(report.to_json()), "data");
  EXPECT_TRUE(report.passed());
}

TEST_F(MigrationCheck, AFailedMigrationOnEmptyStoresGivesOneProblemAndNoData) {
  // The second statement repeats the first, so the file fails by itself with SQLite's "already
  // exists" message, with no earlier data involved.
  migration("0001_items.sql", "CREATE TABLE items(x);\nCREATE TABLE items(x);\n");
  ValidationReport report;
  EXPECT_FALSE(check(manifest(std::string(kStores)), report));
  const auto* stage = report.find(kDataStage);
  ASSERT_NE(stage, nullptr);
  ASSERT_EQ(stage->problems.size(), 1u);
  // The prefix means "on empty stores" and tells this run apart from the one on a copy of the
  // installed data, which has a prefix of its own.
  EXPECT_EQ(stage->problems[0].rfind("Trên kho trống: ", 0), 0u) << stage->problems[0];
  EXPECT_NE(stage->problems[0].find("already exists"), std::string::npos) << stage->problems[0];
}

// The installed Studio's data beside a package that adds a second migration: what each shape of
// that data gives, and that the installed stores are never changed.
TEST_F(MigrationCheck, TheInstalledDataIsTriedOnACopyAndNeverChanged) {
  migration("0001_items.sql", "CREATE TABLE items(id INTEGER PRIMARY KEY, title TEXT);\n");
  migration("0002_tags.sql", "CREATE TABLE tags(name TEXT);\n");
  // The same manifest serves the installed Studio and the new package. The two differ only in
  // their migration files: the first package lists 0001 alone, the fixture's map lists 0001 and
  // 0002.
  const auto m = manifest(std::string(kStores));
  // An installed Studio's data as its install made it, at the first migration, then `extra` run.
  const fs::path first_package = dir.path() / "first";
  const std::string first_sql = "CREATE TABLE items(id INTEGER PRIMARY KEY, title TEXT);\n";
  fs::create_directories(first_package / "migrations");
  kovra::testing::write_file(first_package / "migrations/0001_items.sql", first_sql);
  const std::map<std::string, std::string> first_files{{"migrations/0001_items.sql", sha256_hex(first_sql)}};
  // Builds the store through the same preparation step an install uses, so it stands at migration
  // 0001, and then runs the extra SQL directly. The backup folder is "b" beside the data folder,
  // which is why the loop below clears it as well.
  const auto installed_store = [&](const fs::path& data, const std::string& extra) {
    auto prepared = studios::prepare_stores(m, "i1", first_package, first_files, data, data.parent_path() / "b",
                                            studios::StoreSqlRoad::this_process);
    ASSERT_TRUE(prepared) << prepared.error().message;
    auto db = sqlite::Database::open(studio_stores::store_path(data, "main").string());
    ASSERT_TRUE(db) << db.error().message;
    // This SQL runs outside the migrations. A tags table made here exists although 0002 has not
    // been applied, so applying 0002 to a copy fails on its own CREATE TABLE.
    ASSERT_TRUE(db->exec(extra));
  };
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> setup;
    std::string problem;  // prefix of the one problem expected, if any
    std::string warning;  // prefix of the one warning expected, if any
  };
  // A failing migration is a problem of the package, while data that cannot be copied gives only a
  // warning. The prefixes mean "on the copy of the existing data" and "could not copy the existing
  // data to try it".
  const std::vector<Case> cases = {
      {"rows to migrate", [&](const fs::path& d) { installed_store(d, "INSERT INTO items VALUES(1,'a');"); }, "", ""},
      {"a table the new migration makes",
       [&](const fs::path& d) { installed_store(d, "CREATE TABLE tags(name TEXT);"); },
       "Trên bản sao dữ liệu đang có: ", ""},
      {"a store file that is no database",
       [&](const fs::path& d) {
         fs::create_directories(d / "stores");
         // A file of 4096 x characters lacks the SQLite header, so it cannot be opened as a
         // database, yet it is a regular file standing where the store belongs.
         kovra::testing::write_file(d / "stores/main.sqlite", std::string(4096, 'x'));
       },
       "", "Chưa chép được dữ liệu đang có để thử: "},
      {"no store file", [&](const fs::path& d) { fs::create_directories(d); }, "", ""},
      {"a link where the store was",
       [&](const fs::path& d) {
         // The link's target holds a tags table that would make 0002 fail. No problem is expected,
         // so this case shows that the link is not followed when the data is copied.
         installed_store(dir.path() / "elsewhere", "CREATE TABLE tags(name TEXT);");
         fs::create_directories(d / "stores");
         fs::create_symlink(dir.path() / "elsewhere/stores/main.sqlite", d / "stores/main.sqlite");
       },
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one temporary folder, so everything an earlier case made is cleared before
    // the next setup; otherwise a leftover store would decide the result.
    fs::remove_all(temporary);
    fs::remove_all(dir.path() / "installed");
    fs::remove_all(dir.path() / "elsewhere");
    fs::remove_all(dir.path() / "b");
    const fs::path installed = dir.path() / "installed";
    c.setup(installed);
    const fs::path store = studio_stores::store_path(installed, "main");
    // The test for a regular file follows links, so in the link case these are the bytes of the
    // target, which must stay unchanged too. With no store file the text is empty and the
    // comparison at the end is skipped.
    const std::string before = fs::is_regular_file(store) ? ts::read_bytes(store) : "";

    ValidationReport report;
    const auto data = check(m, report, installed);
    // Data comes back in all five cases, even where the trial on the copy finds a problem, because
    // the run on empty stores succeeds each time.
    EXPECT_TRUE(data);
    const auto* stage = report.find(kDataStage);
    ASSERT_NE(stage, nullptr);
    // This has to stop the test on a wrong count, since the next check reads the first element.
    ASSERT_EQ(stage->problems.size(), c.problem.empty() ? 0u : 1u) << json::to_string(report.to_json());
    if (!c.problem.empty()) {
      EXPECT_EQ(stage->problems[0].rfind(c.problem, 0), 0u) << stage->problems[0];
    }
    ASSERT_EQ(stage->warnings.size(), c.warning.empty() ? 0u : 1u) << json::to_string(report.to_json());
    if (!c.warning.empty()) {
      EXPECT_EQ(stage->warnings[0].rfind(c.warning, 0), 0u) << stage->warnings[0];
    } else {
      // Without a warning the trial leaves a main store under "existing". That holds also for the
      // missing file and the link, where nothing was copied.
      EXPECT_TRUE(fs::is_regular_file(studio_stores::store_path(temporary / "existing", "main")));
    }
    EXPECT_TRUE(fs::is_directory(temporary / "data/stores/files"));
    if (!before.empty()) {
      EXPECT_EQ(ts::read_bytes(store), before);
    }
  }
}

// The list is written as pairs in parentheses inside square brackets, in the order given, with the
// key in double quotes and the number bare.
TEST(MigratedList, KeysQuotedWithTheirQuotesAndBackslashesEscaped) {
  EXPECT_EQ(migrated_list_text({}), "[]");
  EXPECT_EQ(migrated_list_text({{"main", 1}, {"x", 2}}), R"([("main", 1), ("x", 2)])");
  // The key a"b\c comes out as a\"b\\c, one backslash added before the quote and one before the
  // backslash. The number is the largest unsigned 32-bit value, which would print as -1 if it were
  // handled as signed.
  EXPECT_EQ(migrated_list_text({{R"(a"b\c)", 4294967295u}}), R"([("a\"b\\c", 4294967295)])");
}

// The draft check over a real state database: the project row, its draft row and the folder.
struct DraftCheck : ::testing::Test, runtime::testing::MethodFixture {
  // The program runs a Studio's migrations in the worker beside it, which a test executable lacks.
  DraftCheck() { service->store_sql = studios::StoreSqlRoad::this_process; }

  // The root member is passed as raw JSON so that a test can give a root of the wrong type. The
  // path column gets the id appended, so projects differ there even when their JSON names the same
  // root.
  void project(const std::string& id, bool archived, const std::string& root_member) {
    const std::string payload = R"({"id":")" + id + R"(","name":"P",)" + root_member +
                                R"(,"archived":)" + (archived ? "true" : "false") + "}";
    exec("INSERT INTO projects VALUES('" + id + "','" + root.string() + id + "','" + payload + "','p')");
  }
  // Adds only the draft row and does not look for a project, which lets a test create a draft
  // whose project does not exist.
  void draft(const std::string& project_id, const std::string& studio_id) {
    exec("INSERT INTO studio_drafts VALUES('" + project_id + "','" + studio_id + "','2026-01-01T00:00:00+00:00')");
  }
  // The path goes into the JSON unescaped, so the temporary folder's path must not contain quotes
  // or backslashes.
  std::string root_member() const { return R"("root":")" + root.string() + R"(")"; }

  // "error: <text>", "failed: <object>" or "passed: <report>".
  std::string check(const std::string& project_id) {
    // Folds the three outcomes into one string with a prefix, so each expectation is a plain text
    // comparison. Every passing check also has to name the draft's own folder as its root.
    auto outcome = runtime.block_on(check_draft(service, services, project_id));
    if (!outcome) return "error: " + outcome.error().message;
    if (auto* failed = std::get_if<DraftCheckFailed>(&*outcome)) return "failed: " + json::to_string(failed->failure);
    const auto& passed = std::get<DraftCheckPassed>(*outcome);
    EXPECT_EQ(passed.root, root);
    return "passed: " + json::to_string(passed.report);
  }

  // True both when the staging folder was never made and when it is there with nothing in it, so
  // it serves for checks that fail early and for those that clean up after themselves.
  bool staging_empty() const {
    const fs::path staging = service->root / ".staging";
    return !fs::exists(staging) || fs::is_empty(staging);
  }

  // The temporary folder comes from the fixture base, which is constructed before these members.
  // The draft and the service's data are separate folders in it, so staging never lies inside the
  // draft.
  fs::path root = dir.path() / "draft";
  std::shared_ptr<studios::StudioService> service =
      std::make_shared<studios::StudioService>(dir.path() / "data", nullptr, std::make_shared<async::ManualClock>());
};

// The extra text is placed after the surfaces and before the closing brace, so it must be empty or
// begin with a comma.
std::string draft_manifest(const std::string& id, const std::string& extra = "") {
  return R"({"contract":1,"id":")" + id + R"(","name":{"en":"Notes"},"version":"1.0.0",)"
         R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}})" + extra + "}";
}

// The lookups come first, then the manifest, then the comparison of ids, and the builder last.
// Project p5 is changed step by step so that each check gets one stage further than the one
// before.
TEST_F(DraftCheck, LookupsManifestAndBuilderFailBeforeAnyFolderIsMade) {
  project("p1", false, root_member());
  project("p2", true, root_member());
  draft("p2", "local.studio-2");
  project("p3", false, R"("root":7)");
  draft("p3", "local.studio-3");
  draft("p4", "local.studio-4");
  draft("p5", "local.studio-5");
  exec("INSERT INTO projects VALUES('p5','" + root.string() + "','" +
       R"({"id":"p5","name":"P",)" + root_member() + "}','p')");
  EXPECT_EQ(check("p1"), "error: studio_draft_not_found");  // no draft row
  EXPECT_EQ(check("p2"), "error: studio_draft_not_found");  // archived
  // The root in this project's JSON is the number 7 instead of a path.
  EXPECT_EQ(check("p3"), "error: project");
  EXPECT_EQ(check("p4").rfind("error: ", 0), 0u);           // the project service's own failure

  // No studio.json: the manifest failure object, with the reading error's text.
  const std::string missing = check("p5");
  EXPECT_EQ(
      missing.rfind(
          R"(failed: {"stage":"manifest","errors":[{"file":"studio.json","line":null,"column":null,"message":")", 0),
      0u)
      << missing;
  // The folder now has a readable manifest, but its id is local.studio-other while the draft row
  // says local.studio-5, and the two must agree.
  ts::write_folder(root, ts::minimal_studio(draft_manifest("local.studio-other")));
  EXPECT_EQ(check("p5"), "error: studio_draft_id_changed");
  // A worker core needs the builder, which `runtime.init` did not give.
  ts::write_folder(root,
                   ts::minimal_studio(draft_manifest(
                       "local.studio-5",
                       R"(,"core":{"kind":"worker","entry":"core/core.js","protocol":"mcp-stdio"},"actions":"core")")));
  EXPECT_EQ(check("p5"), "error: studio_builder_unavailable");
  // Checked once at the end, this covers every failure above: none of them left a folder in
  // staging.
  EXPECT_TRUE(staging_empty());
}

// The check works in a folder under .staging. The .staging folder itself remains afterwards, so
// its mode can still be read, while its content is gone.
TEST_F(DraftCheck, ValidatesInAPrivateFolderItRemovesAfterwards) {
  draft("p", "local.studio-p");
  exec("INSERT INTO projects VALUES('p','" + root.string() + "','" + R"({"id":"p","name":"P",)" + root_member() +
       "}','p')");
  // No core: nothing is built, the core stage says why and the skills are not checked for mentions.
  const std::string skill = "---\nname: notes\ndescription: Helps.\n---\nUse `notes.list`.\n";
  auto files = ts::minimal_studio(draft_manifest("local.studio-p", R"(,"skills":["skills/notes"])"));
  files.emplace("skills/notes/SKILL.md", skill);
  ts::write_folder(root, files);
  const std::string passed = check("p");
  ASSERT_EQ(passed.rfind(R"(passed: {"passed":true,"studio":{"id":"local.studio-p")", 0), 0u) << passed;
  // The eight characters cut off are the "passed: " prefix that check() adds; the rest is the
  // report's JSON.
  auto report = json::parse(passed.substr(8));
  ASSERT_TRUE(report);
  EXPECT_EQ(groups_of(report->as_object()), "manifest,skills,data,core,interface");
  const auto& groups = report->at("groups").as_array();
  // The indexes follow the order asserted just above: 1 is skills, 3 is core and 4 is interface.
  EXPECT_EQ(groups.at(1).at("skipped"), json::Value(std::string(kMentionsNotCheckedReason)));
  EXPECT_EQ(groups.at(3).at("skipped"), json::Value(std::string(kNoCoreReason)));
  EXPECT_EQ(groups.at(4).at("skipped"), json::Value(std::string(kInterfaceReason)));
  EXPECT_TRUE(staging_empty());
  struct stat info {};
  ASSERT_EQ(::stat((service->root / ".staging").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: full access for the owner and
  // none for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A native core is not built, and without developer mode or trust it is not tried either.
  files.erase("studio.json");
  // The old studio.json is erased first because emplace does not replace the value of a key that
  // is already there; the manifest without a core would otherwise stay.
  files.emplace("studio.json",
                draft_manifest("local.studio-p",
                               R"(,"core":{"kind":"native","entry":"core/{os}-{arch}/notes","protocol":"mcp-stdio"},)"
                               R"("actions":"core","skills":["skills/notes"])"));
  // This path is the manifest's entry with linux for {os} and x86_64 for {arch}.
  files.emplace("core/linux-x86_64/notes", "#!/bin/sh\n");
  ts::write_folder(root, files);
  const std::string native = check("p");
  // The skipped core counts as passed and its reason is the only thing reported, so a native core
  // that may not run does not fail the draft.
  EXPECT_NE(native.find(R"("group":"core","passed":true,"problems":[],"warnings":[],"skipped":")" +
                        std::string(kNativeNotAllowedReason) + "\""),
            std::string::npos)
      << native;
  EXPECT_TRUE(staging_empty());
}


// The draft's core in TypeScript, built by the test builder before the folder is validated.
constexpr std::string_view kDraftCore = R"ts(import { defineStudio } from '@kovra/studio/core';

export default defineStudio(({ stores }) => ({
  'items.list': { title: 'Xem', effect: 'read', run: () => ({ items: stores.main.all('SELECT * FROM items') }) },
}));
)ts";

TEST_F(DraftCheck, AWorkerCoreIsBuiltFirstAndABuildThatFindsProblemsGivesItsErrors) {
  if (std::string(KOVRA_NODE).empty() || !fs::exists("/var/cache/kovra/studio-builder/node_modules/esbuild")) {
    GTEST_SKIP() << "no test builder (scripts/setup installs it)";
  }
  // The builder must be set before the first check; without it a worker core ends in
  // studio_builder_unavailable, as the lookup test shows.
  ASSERT_TRUE(service->builder.set(studios::BuilderSetting{KOVRA_NODE, KOVRA_STUDIO_BUILDER_SCRIPT}));
  draft("p", "local.studio-p");
  exec("INSERT INTO projects VALUES('p','" + root.string() + "','" + R"({"id":"p","name":"P",)" + root_member() +
       "}','p')");
  // The manifest names both the TypeScript source and the built entry. The entry is not among the
  // files written, so core/core.js can only come from the build.
  auto files = ts::minimal_studio(draft_manifest(
      "local.studio-p",
      R"(,"core":{"kind":"worker","source":"core/index.ts","entry":"core/core.js","protocol":"mcp-stdio"},)"
      R"("actions":"core","stores":[{"key":"main","kind":"sqlite","migrations":"migrations"}])"));
  files.emplace("migrations/0001_items.sql", "CREATE TABLE items(id INTEGER PRIMARY KEY, title TEXT);\n");
  std::string broken(kDraftCore);
  // The six characters replaced are the word with its quotes. The effect becomes the unknown value
  // 'reed' on the fourth line of the script, which is the line the build error has to name.
  broken.replace(broken.find("'read'"), 6, "'reed'");
  files.emplace("core/index.ts", broken);
  ts::write_folder(root, files);
  const std::string failed = check("p");
  EXPECT_EQ(failed.rfind(R"(failed: {"stage":"build","errors":[{"file":"core/index.ts","line":4,"column":)", 0), 0u)
      << failed;
  EXPECT_NE(failed.find("reed"), std::string::npos) << failed;
  // A build that finds problems leaves no script behind in the draft folder.
  EXPECT_FALSE(fs::exists(root / "core/core.js"));
  EXPECT_TRUE(staging_empty());

  // Built, the core's script is what gets packed: the manifest stage finds its entry.
  kovra::testing::write_file(root / "core/index.ts", kDraftCore);
  const std::string built = check("p");
  // The built script is written into the draft's own folder, not only into staging, so it is still
  // there after staging has been emptied.
  EXPECT_TRUE(fs::is_regular_file(root / "core/core.js"));
  EXPECT_NE(built.find(R"({"group":"manifest","passed":true,"problems":[],"warnings":[],"skipped":null},)"),
            std::string::npos)
      << built;
  // Only the presence of the core stage is required here; whether it passed is left open.
  EXPECT_NE(built.find(R"({"group":"core",)"), std::string::npos) << built;
  EXPECT_TRUE(staging_empty());
}

}  // namespace
}  // namespace kovra::runtime::drafts::validation_tests
