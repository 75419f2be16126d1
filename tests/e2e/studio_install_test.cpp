// Installing Studio packages over stdio against the real program: packages made by
// `--pack-studio` go in with `studio.package.install` or through an inspection's plan, land as a
// package folder named by their digest and a kept release, and are announced once; the same
// package again changes nothing, a plan installs once, and `studio.package.resolve` tells where the
// installed pages lie.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/project_wire.hpp"
#include "e2e/runtime_process.hpp"
#include "kovra/base/sha256.hpp"
#include "support/studio_archives.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = kovra::test_support;

// Packs small demo Studios with the program's own packer, installs them over the wire, and checks
// the reply, the events that came with the call and the folders on disk. Every manifest made here
// has the same studio_id, so a second package replaces the first instead of standing beside it.
// `extra` is pasted before the closing brace and must begin with a comma. The install id is read
// from the first reply and later paths are built from it. Store tests change the SQLite file
// directly between calls, in place of the Studio's core.
std::string demo_studio_json(const std::string& version, const std::string& extra = "") {
  return R"({"contract":1,"id":"com.example.demo","name":{"en":"Demo","vi":"Thử"},"version":")" + version +
         R"(","surfaces":{"main":{"entry":"index.html","modes":["panel","window"],"default":"window"}},)"
         R"("locales":["vi","en"])" + extra + "}";
}

// The digest is the one the packer printed. It is also the name of the installed folder,
// packages/<digest>, and of the kept file, releases/<digest>.qxstudio.
struct DemoPackage {
  fs::path file;
  std::string digest;
};

// Builds the file map, writes it to a folder, runs the packer as a separate process and reads the
// digest from its JSON output. `name` decides both the folder and the package file, so packages of
// one test need different names.
DemoPackage pack_demo(const fs::path& scratch, const std::string& name, const std::string& manifest,
                      const ts::StudioFiles& extra = {}) {
  const fs::path folder = scratch / name;
  auto files = ts::minimal_studio(manifest);
  // insert keeps what is already there, so `extra` can add files but cannot replace one from
  // minimal_studio, such as index.html.
  files.insert(extra.begin(), extra.end());
  // A plain text search for the quoted word is enough here: a manifest made with kNotesStore
  // contains it and gets the entry file it names, so callers need not pass that file.
  if (manifest.find(R"("core")") != std::string::npos) files.emplace("core/core.js", "export default {};\n");
  ts::write_folder(folder, files);
  const fs::path file = scratch / (name + ".qxstudio");
  const auto packed = ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", folder.string(), file.string()});
  // The ASSERT macros only work in functions that return void, so a failed packing is recorded
  // here and the function goes on to read the output.
  EXPECT_EQ(packed.status, 0) << packed.out;
  return DemoPackage{file, std::string(json::parse(packed.out).value().at("digest").as_string())};
}

json::Object install_params(const fs::path& file) { return json::Object{{"path", file.string()}}; }

// A folder that cannot be opened counts as 0, so 0 means empty or absent. Tests that need the
// folder to exist have to check that separately.
std::size_t entries_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++count;
  return count;
}

// The Studio skills the skill registry lists, by id.
std::vector<std::string> studio_skill_ids(ProjectWire& wire) {
  const auto list = wire.call("skill.list", json::Object{});
  std::vector<std::string> ids;
  // A failed call gives an empty list. Callers compare with at least one id, so the failure still
  // shows up as a mismatch.
  if (!list.ok()) return ids;
  for (const auto& item : list.result().at("items").as_array()) {
    std::string id(item.at("descriptor").at("id").as_string());
    // Ids have the form studio-<install id>:<skill>, so the prefix leaves out skills that do not
    // come from a Studio. The registry's order is kept.
    if (id.starts_with("studio-")) ids.push_back(std::move(id));
  }
  return ids;
}

std::string studio_skill_md(const std::string& name) {
  // The name in the front matter has to equal the skill's folder name. The refused package in the
  // skills test is made by passing a different one.
  return "---\nname: " + name + "\ndescription: Helps.\n---\nSteps.\n";
}

// What the sqlite3 program prints for `sql` run on `file`, rows on lines, columns split by '|'.
std::string sqlite3_rows(const fs::path& file, const std::string& sql) {
  // The SQL stands between double quotes on a shell command line, so it may contain single quotes
  // but no double quotes, dollar signs or backticks. The same helper also runs inserts, whose
  // empty output is ignored.
  return shell_output("sqlite3 '" + file.string() + "' \"" + sql + "\"");
}

// A store needs a core to write it: a worker core, which is never checked for a platform file.
const std::string kNotesStore =
    R"(,"core":{"kind":"worker","entry":"core/core.js","protocol":"mcp-stdio"},"actions":"core",)"
    R"("stores":[{"key":"notes","kind":"sqlite","migrations":"migrations/notes"}])";
const std::string kInit = "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT NOT NULL);\n";
// The column may be null and has no default, so rows written before this migration stay valid and
// read NULL for it.
const std::string kTags = "ALTER TABLE notes ADD COLUMN tag TEXT;\n";

// Below studios() lies one folder per install id, next to `.staging` for work in progress and
// `.kept` for data that outlives an uninstall.
class StudioInstallE2E : public ::testing::Test {
 protected:
  fs::path studios() const { return data.path() / "studios"; }
  TempDir data;
  TempDir scratch;
};

TEST_F(StudioInstallE2E, APackageInstallsOnceAndIsAnnouncedOnce) {
  const DemoPackage demo = pack_demo(scratch.path(), "demo", demo_studio_json("1.0.0"));
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());

  const auto installed = wire.call("studio.package.install", install_params(demo.file));
  ASSERT_TRUE(installed.ok()) << json::to_string(installed.reply);
  const auto& studio = installed.result().at("studio");
  // This id names the installation and its folder. It is separate from studio_id, which comes from
  // the manifest.
  const std::string id(studio.at("id").as_string());
  EXPECT_EQ(installed.result().at("changed"), json::Value(true));
  EXPECT_EQ(studio.at("studio_id"), json::Value("com.example.demo"));
  EXPECT_EQ(studio.at("version"), json::Value("1.0.0"));
  EXPECT_EQ(studio.at("digest"), json::Value(demo.digest));
  EXPECT_EQ(json::to_string(studio.at("source")), R"({"kind":"file"})");
  // On a first install both times are the same text; an upgrade later keeps installed_at.
  EXPECT_EQ(studio.at("installed_at"), studio.at("updated_at"));
  EXPECT_TRUE(std::string(studio.at("installed_at").as_string()).ends_with("+00:00"));
  // The count is asserted because the next lines index the first event, which would not exist if
  // none came.
  ASSERT_EQ(installed.events.size(), 1u);
  EXPECT_EQ(installed.events[0].at("kind"), json::Value("studio.changed"));
  EXPECT_EQ(json::to_string(installed.events[0].at("data")), R"({"id":")" + id + R"(","installed":true})");

  // The package folder is named by the digest of the integrity record it holds, and the package
  // file itself is kept as a release; nothing is left in staging.
  const fs::path install = studios() / id;
  EXPECT_EQ(sha256_hex(ts::read_bytes(install / "packages" / demo.digest / "integrity.json")), demo.digest);
  EXPECT_EQ(ts::read_bytes(install / "packages" / demo.digest / "index.html"),
            ts::minimal_studio(demo_studio_json("1.0.0")).at("index.html"));
  // The release is a byte-for-byte copy of the package file. Going back to an earlier version
  // installs from this copy, so it must stay a complete package.
  EXPECT_EQ(ts::read_bytes(install / "releases" / (demo.digest + ".qxstudio")), ts::read_bytes(demo.file));
  struct stat info {};
  ASSERT_EQ(::stat((install / "releases").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(entries_in(studios() / ".staging"), 0u);

  const auto again = wire.call("studio.package.install", install_params(demo.file));
  ASSERT_TRUE(again.ok()) << json::to_string(again.reply);
  EXPECT_EQ(again.result().at("changed"), json::Value(false));
  // Comparing the whole object shows that updated_at did not move either: installing the same
  // digest again writes nothing new.
  EXPECT_EQ(again.result().at("studio"), studio);
  EXPECT_TRUE(again.events.empty());

  const auto resolved = wire.call("studio.package.resolve", json::Object{{"id", id}});
  ASSERT_TRUE(resolved.ok()) << json::to_string(resolved.reply);
  // `root` contains the digest and so changes with each version, while `data` lies beside the
  // packages and keeps its path. The manifest lists the locales as vi, en and the answer gives en,
  // vi, so the order is not taken from the manifest.
  EXPECT_EQ(json::to_string(resolved.result()),
            R"({"id":")" + id + R"(","studio_id":"com.example.demo","version":"1.0.0","digest":")" + demo.digest +
                R"(","root":")" + (install / "packages" / demo.digest).string() + R"(","data":")" +
                (install / "data").string() +
                R"(","entry":"index.html","name":{"en":"Demo","vi":"Thử"},"languages":["en","vi"],)"
                R"("modes":["panel","window"],"default":"window"})");
  // The id is well formed but belongs to no install, so the refusal comes from the lookup.
  EXPECT_EQ(wire.call("studio.package.resolve", json::Object{{"id", "7d4b5a80-3c44-4d4b-9a6c-0a4f1e1b2c3d"}}).message(),
            "studio_not_installed");

  // A refused package installs nothing and leaves no staging folder.
  const fs::path broken = scratch.path() / "broken.qxstudio";
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // the program is asked to read it.
  std::ofstream(broken, std::ios::binary) << "not a zip";
  const auto refused = wire.call("studio.package.install", install_params(broken));
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(refused.message().empty());
  EXPECT_TRUE(refused.events.empty());
  EXPECT_EQ(entries_in(studios() / ".staging"), 0u);
  EXPECT_EQ(wire.call("studio.package.install", install_params(scratch.path() / "missing.qxstudio")).message(),
            "Không đọc được gói Studio.");
}

TEST_F(StudioInstallE2E, APlanInstallsOnceAndANewVersionReplacesTheInstalledOne) {
  const DemoPackage first = pack_demo(scratch.path(), "v1", demo_studio_json("1.0.0"));
  const DemoPackage second = pack_demo(scratch.path(), "v2", demo_studio_json("1.1.0"));
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());

  // Inspecting takes the same `path` parameter as installing, so install_params serves both calls.
  const auto inspected = wire.call("studio.package.inspect", install_params(first.file));
  ASSERT_TRUE(inspected.ok()) << json::to_string(inspected.reply);
  EXPECT_TRUE(inspected.result().at("installed").is_null());
  const json::Object plan{{"plan", inspected.result().at("plan")}};
  const auto installed = wire.call("studio.plan.install", plan);
  ASSERT_TRUE(installed.ok()) << json::to_string(installed.reply);
  EXPECT_EQ(installed.result().at("changed"), json::Value(true));
  ASSERT_EQ(installed.events.size(), 1u);
  // This is a reference into `installed`, which stays alive to the end of the test; it is used
  // again below to compare installed_at after the upgrade.
  const auto& studio = installed.result().at("studio");
  const std::string id(studio.at("id").as_string());
  // A successful install uses the plan up. Sending the same plan again is refused and does not
  // answer with changed false, as the same package would.
  EXPECT_EQ(wire.call("studio.plan.install", plan).message(), "studio_plan_expired");
  EXPECT_EQ(entries_in(studios() / ".staging"), 0u);

  // A plan for the next version names the install it would replace, and keeps its id.
  const auto next = wire.call("studio.package.inspect", install_params(second.file));
  ASSERT_TRUE(next.ok()) << json::to_string(next.reply);
  // The new package has another digest and version, so the installed Studio is found by the
  // studio_id they share.
  EXPECT_EQ(next.result().at("installed").at("id"), json::Value(id));
  const auto upgraded = wire.call("studio.plan.install", json::Object{{"plan", next.result().at("plan")}});
  ASSERT_TRUE(upgraded.ok()) << json::to_string(upgraded.reply);
  const auto& now = upgraded.result().at("studio");
  EXPECT_EQ(upgraded.result().at("changed"), json::Value(true));
  EXPECT_EQ(now.at("id"), json::Value(id));
  EXPECT_EQ(now.at("version"), json::Value("1.1.0"));
  EXPECT_EQ(now.at("installed_at"), studio.at("installed_at"));
  ASSERT_EQ(upgraded.events.size(), 1u);
  // An upgrade sends the same event data as a first install; a listener has to ask for the version
  // itself.
  EXPECT_EQ(json::to_string(upgraded.events[0].at("data")), R"({"id":")" + id + R"(","installed":true})");

  // The replaced version's package folder goes; both package files stay as releases.
  const fs::path install = studios() / id;
  EXPECT_FALSE(fs::exists(install / "packages" / first.digest));
  EXPECT_TRUE(fs::is_regular_file(install / "packages" / second.digest / "integrity.json"));
  EXPECT_EQ(ts::read_bytes(install / "releases" / (first.digest + ".qxstudio")), ts::read_bytes(first.file));
  EXPECT_EQ(ts::read_bytes(install / "releases" / (second.digest + ".qxstudio")), ts::read_bytes(second.file));

  // The installed digest with its package folder gone is a replacement again, under the same id.
  fs::remove_all(install / "packages" / second.digest);
  const auto repaired = wire.call("studio.package.install", install_params(second.file));
  ASSERT_TRUE(repaired.ok()) << json::to_string(repaired.reply);
  EXPECT_EQ(repaired.result().at("changed"), json::Value(true));
  EXPECT_EQ(repaired.result().at("studio").at("id"), json::Value(id));
  EXPECT_TRUE(fs::is_regular_file(install / "packages" / second.digest / "integrity.json"));
}

TEST_F(StudioInstallE2E, TheSkillsOfAStudioFollowItsInstalledVersion) {
  const DemoPackage first =
      pack_demo(scratch.path(), "s1", demo_studio_json("1.0.0", R"(,"skills":["skills/tidy","skills/sort"])"),
                {{"skills/tidy/SKILL.md", studio_skill_md("tidy")}, {"skills/sort/SKILL.md", studio_skill_md("sort")}});
  const DemoPackage second = pack_demo(scratch.path(), "s2", demo_studio_json("1.1.0", R"(,"skills":["skills/tidy"])"),
                                       {{"skills/tidy/SKILL.md", studio_skill_md("tidy")}});
  // The file sits in skills/tidy but calls itself `other`. The package still packs, so the
  // mismatch is found at install.
  const DemoPackage misnamed =
      pack_demo(scratch.path(), "s3", demo_studio_json("1.2.0", R"(,"skills":["skills/tidy"])"),
                {{"skills/tidy/SKILL.md", studio_skill_md("other")}});
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());

  const auto installed = wire.call("studio.package.install", install_params(first.file));
  ASSERT_TRUE(installed.ok()) << json::to_string(installed.reply);
  const std::string source = "studio-" + std::string(installed.result().at("studio").at("id").as_string());
  // The manifest lists tidy before sort, but the registry answers sort first. The comparison is
  // exact, so the order matters here.
  EXPECT_EQ(studio_skill_ids(wire), (std::vector<std::string>{source + ":sort", source + ":tidy"}));

  // A version that drops a skill takes it out of the registry.
  ASSERT_TRUE(wire.call("studio.package.install", install_params(second.file)).ok());
  EXPECT_EQ(studio_skill_ids(wire), std::vector<std::string>{source + ":tidy"});

  // A skill that does not read fails the install before anything changes.
  const auto refused = wire.call("studio.package.install", install_params(misnamed.file));
  EXPECT_EQ(refused.message(), "Skill skills/tidy: `name` trong SKILL.md phải là tidy, trùng tên thư mục.")
      << json::to_string(refused.reply);
  EXPECT_TRUE(refused.events.empty());
  // The version stays 1.1.0 and its skill stays registered, which shows that the skills are read
  // before the installed version is replaced.
  EXPECT_EQ(studio_skill_ids(wire), std::vector<std::string>{source + ":tidy"});
  const auto resolved =
      wire.call("studio.package.resolve", json::Object{{"id", installed.result().at("studio").at("id")}});
  EXPECT_EQ(resolved.result().at("version"), json::Value("1.1.0"));
  EXPECT_EQ(entries_in(studios() / ".staging"), 0u);

  // A skill file changed in the installed package after the install is named at the next start,
  // and the registered skill stays as it was.
  wire.program().close_input();
  // Closing the input ends the program. Waiting for the exit keeps two programs from working on
  // the same data folder when the next one starts.
  wire.program().wait_exit(std::chrono::seconds(30));
  const fs::path installed_skill = studios() / std::string(installed.result().at("studio").at("id").as_string()) /
                                   "packages" / second.digest / "skills" / "tidy" / "SKILL.md";
  ASSERT_TRUE(fs::exists(installed_skill));
  // The new text is still a readable skill with the right name, only one line longer, so what is
  // reported is the change itself and not a broken skill.
  ts::write_folder(installed_skill.parent_path(), {{"SKILL.md", studio_skill_md("tidy") + "More.\n"}});
  ProjectWire again(data.path());
  // The changed file does not stop the start: initialising succeeds, and the problem is looked for
  // in the log.
  ASSERT_TRUE(again.initialised()) << json::to_string(again.init_reply);
  EXPECT_EQ(studio_skill_ids(again), std::vector<std::string>{source + ":tidy"});
  again.program().close_input();
  // The log is read only after the program has ended, so everything it wrote is there.
  again.program().wait_exit(std::chrono::seconds(30));
  std::ifstream log_file(data.path() / "logs" / "runtime.log", std::ios::binary);
  // The extra parentheses around the first iterator keep this line from being parsed as a function
  // declaration.
  const std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("studio_skills_unavailable"), std::string::npos) << log;
  EXPECT_NE(log.find("Tệp skills/tidy/SKILL.md của gói đã bị đổi sau khi cài."), std::string::npos) << log;
}

TEST_F(StudioInstallE2E, AnUpgradeMigratesTheStoresAfterBackingThemUp) {
  const DemoPackage first = pack_demo(scratch.path(), "n1", demo_studio_json("1.0.0", kNotesStore),
                                      {{"migrations/notes/0001_init.sql", kInit}});
  const DemoPackage second =
      pack_demo(scratch.path(), "n2", demo_studio_json("1.1.0", kNotesStore),
                {{"migrations/notes/0001_init.sql", kInit}, {"migrations/notes/0002_tags.sql", kTags}});
  // The added SQL comment changes the bytes of 0001 but not the table it makes, and 0002 is
  // unchanged. The refusal is thus about the content of a migration that ran, not its effect.
  const DemoPackage edited = pack_demo(
      scratch.path(), "n3", demo_studio_json("1.2.0", kNotesStore),
      {{"migrations/notes/0001_init.sql", kInit + "-- changed\n"}, {"migrations/notes/0002_tags.sql", kTags}});
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());

  const auto installed = wire.call("studio.package.install", install_params(first.file));
  ASSERT_TRUE(installed.ok()) << json::to_string(installed.reply);
  const std::string id(installed.result().at("studio").at("id").as_string());
  const fs::path install = studios() / id;
  const fs::path store = install / "data" / "stores" / "notes.sqlite";
  const std::string meta = sqlite3_rows(store, "SELECT key,value FROM kovra_studio_meta ORDER BY key");
  // sqlite3 prints each row as key|value, so the bar ties the key to its value in one search.
  EXPECT_NE(meta.find("install_id|" + id), std::string::npos) << meta;
  EXPECT_NE(meta.find("store|notes"), std::string::npos) << meta;
  EXPECT_NE(meta.find("revision|0"), std::string::npos) << meta;
  EXPECT_NE(meta.find("created_at|"), std::string::npos) << meta;
  // The version number comes from the start of the file name: 0001_init.sql is recorded as version
  // 1.
  EXPECT_EQ(sqlite3_rows(store, "SELECT version,name FROM kovra_studio_migrations"), "1|0001_init.sql");
  // A first install has no earlier data, so its migration makes no backup.
  EXPECT_EQ(entries_in(install / "backups" / "notes"), 0u);

  // The person's rows, written as the core would, survive the upgrade and are in its backup.
  sqlite3_rows(store, "INSERT INTO notes(body) VALUES('milk'),('eggs')");
  const auto upgraded = wire.call("studio.package.install", install_params(second.file));
  ASSERT_TRUE(upgraded.ok()) << json::to_string(upgraded.reply);
  // group_concat joins the rows with commas, which checks both rows in one line of text.
  EXPECT_EQ(sqlite3_rows(store, "SELECT group_concat(body) FROM notes"), "milk,eggs");
  EXPECT_EQ(sqlite3_rows(store, "SELECT MAX(version) FROM kovra_studio_migrations"), "2");
  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(install / "backups" / "notes")) backups.push_back(entry.path());
  // Only the upgrade ran a migration over existing data, so there is exactly one backup, and its
  // index is safe to use below.
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_NE(backups[0].filename().string().find("-before-migration-"), std::string::npos) << backups[0];
  EXPECT_EQ(sqlite3_rows(backups[0], "SELECT group_concat(body) FROM notes"), "milk,eggs");
  // The store is at 2 and its backup at 1, which shows that the copy was taken before 0002 ran.
  EXPECT_EQ(sqlite3_rows(backups[0], "SELECT MAX(version) FROM kovra_studio_migrations"), "1");

  // A package whose migration that ran was edited is refused, and nothing changes.
  const auto refused = wire.call("studio.package.install", install_params(edited.file));
  EXPECT_EQ(refused.message(), "Migration 0001_init.sql của kho notes đã chạy nhưng nội dung trong gói đã bị sửa.")
      << json::to_string(refused.reply);
  EXPECT_TRUE(refused.events.empty());
  // The refused package leaves the store at the version and with the rows the upgrade gave it.
  EXPECT_EQ(sqlite3_rows(store, "SELECT MAX(version) FROM kovra_studio_migrations"), "2");
  EXPECT_EQ(sqlite3_rows(store, "SELECT group_concat(body) FROM notes"), "milk,eggs");
  const auto resolved = wire.call("studio.package.resolve", json::Object{{"id", id}});
  EXPECT_EQ(resolved.result().at("version"), json::Value("1.1.0"));
  EXPECT_EQ(entries_in(studios() / ".staging"), 0u);
}

TEST_F(StudioInstallE2E, AFirstInstallWhoseMigrationFailsLeavesNoInstallBehind) {
  const DemoPackage broken = pack_demo(scratch.path(), "b1", demo_studio_json("1.0.0", kNotesStore),
                                       {{"migrations/notes/0001_init.sql", "CREATE TABLE notes(;\n"}});
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());
  const auto refused = wire.call("studio.package.install", install_params(broken.file));
  EXPECT_FALSE(refused.ok());
  // The stray semicolon makes the statement invalid, and the text after the colon is SQLite's own
  // message, passed on in the reply.
  EXPECT_EQ(refused.message(),
            "Migration 0001_init.sql của kho notes lỗi; dữ liệu giữ nguyên. Lý do: near \";\": syntax error.")
      << json::to_string(refused.reply);
  EXPECT_TRUE(refused.events.empty());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(studios())) left.push_back(entry.path().filename().string());
  // The store's folder lies inside the install folder, so a failed first install has to remove
  // that whole folder. Only the empty staging folder may remain.
  EXPECT_EQ(left, std::vector<std::string>{".staging"});
  EXPECT_EQ(entries_in(studios() / ".staging"), 0u);
}

TEST_F(StudioInstallE2E, AnEarlierVersionComesBackWithTheDataItWasBuiltFor) {
  const DemoPackage first = pack_demo(scratch.path(), "r1", demo_studio_json("1.0.0", kNotesStore),
                                      {{"migrations/notes/0001_init.sql", kInit}});
  const DemoPackage second =
      pack_demo(scratch.path(), "r2", demo_studio_json("1.1.0", kNotesStore),
                {{"migrations/notes/0001_init.sql", kInit}, {"migrations/notes/0002_tags.sql", kTags}});
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());
  const auto installed = wire.call("studio.package.install", install_params(first.file));
  ASSERT_TRUE(installed.ok()) << json::to_string(installed.reply);
  const std::string id(installed.result().at("studio").at("id").as_string());
  const fs::path store = studios() / id / "data" / "stores" / "notes.sqlite";
  sqlite3_rows(store, "INSERT INTO notes(body) VALUES('milk'),('eggs')");
  // This upgrade backs the store up at version 1 with milk and eggs. That backup is what the
  // return to 1.0.0 needs later.
  ASSERT_TRUE(wire.call("studio.package.install", install_params(second.file)).ok());
  // bread exists only after the upgrade and uses the new column, so it tells the current data
  // apart from the backup: it must survive a failed restore and be gone after a successful one.
  sqlite3_rows(store, "INSERT INTO notes(body,tag) VALUES('bread','later')");

  const auto versions = wire.call("studio.versions", json::Object{{"id", id}});
  ASSERT_TRUE(versions.ok()) << json::to_string(versions.reply);
  const auto& items = versions.result().at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  std::vector<std::string> members;
  for (const auto& [key, value] : items[0].as_object()) members.emplace_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"seq", "version", "digest", "installed_at", "current", "available",
                                               "unavailable_reason", "restores"}));
  // The list has the newest install first, so the upgrade, seq 2, stands before the first install,
  // seq 1.
  EXPECT_EQ(items[0].at("seq"), json::Value(2));
  EXPECT_EQ(items[0].at("current"), json::Value(true));
  // The current version cannot be restored, yet it has no reason for that: unavailable_reason is
  // null because nothing is wrong with it.
  EXPECT_EQ(items[0].at("available"), json::Value(false));
  EXPECT_TRUE(items[0].at("unavailable_reason").is_null());
  EXPECT_EQ(items[1].at("version"), json::Value("1.0.0"));
  EXPECT_EQ(items[1].at("current"), json::Value(false));
  EXPECT_EQ(items[1].at("available"), json::Value(true)) << json::to_string(items[1]);
  const auto& restores = items[1].at("restores").as_array();
  // The version tells beforehand which stores would be replaced and from which backup. Here it is
  // the copy made before migration 0002.
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(restores[0].at("store"), json::Value("notes"));
  EXPECT_EQ(restores[0].at("backup").at("reason"), json::Value("before-migration"));

  EXPECT_EQ(wire.call("studio.version.restore", json::Object{{"id", id}, {"seq", 2}}).message(),
            "studio_version_current");
  // Only seq 1 and 2 exist, so 9 is not found, which is a different refusal from naming the
  // current version.
  EXPECT_EQ(wire.call("studio.version.restore", json::Object{{"id", id}, {"seq", 9}}).message(),
            "studio_version_not_found");
  // A kept package that no longer installs: the stores its restore had replaced are put back.
  const fs::path kept_release = studios() / id / "releases" / (first.digest + ".qxstudio");
  ASSERT_TRUE(fs::exists(kept_release));
  // The file keeps its name, which holds the digest, but its content is no longer a package, so
  // the restore fails when it comes to install it.
  ts::write_folder(kept_release.parent_path(), {{kept_release.filename().string(), "not a package any more"}});
  const auto broken = wire.call("studio.version.restore", json::Object{{"id", id}, {"seq", 1}});
  EXPECT_FALSE(broken.ok()) << json::to_string(broken.reply);
  EXPECT_TRUE(broken.events.empty());
  EXPECT_EQ(sqlite3_rows(store, "SELECT MAX(version) FROM kovra_studio_migrations"), "2");
  // bread is still there, so the failed restore ended with the newer data and not with the backup.
  EXPECT_EQ(sqlite3_rows(store, "SELECT group_concat(body) FROM notes"), "milk,eggs,bread");
  EXPECT_EQ(wire.call("studio.package.resolve", json::Object{{"id", id}}).result().at("version"), json::Value("1.1.0"));
  EXPECT_EQ(entries_in(studios() / ".staging"), 0u);
  // Puts the real package back for the restore that should succeed. The file exists, so without
  // overwrite_existing copy_file would throw.
  fs::copy_file(first.file, kept_release, fs::copy_options::overwrite_existing);

  const auto restored = wire.call("studio.version.restore", json::Object{{"id", id}, {"seq", 1}});
  ASSERT_TRUE(restored.ok()) << json::to_string(restored.reply);
  EXPECT_EQ(restored.result().at("studio").at("version"), json::Value("1.0.0"));
  EXPECT_EQ(restored.result().at("studio").at("digest"), json::Value(first.digest));
  // Data and package go back together: the store is at version 1 again, which is the schema 1.0.0
  // was made for, and bread is gone.
  EXPECT_EQ(sqlite3_rows(store, "SELECT MAX(version) FROM kovra_studio_migrations"), "1");
  EXPECT_EQ(sqlite3_rows(store, "SELECT group_concat(body) FROM notes"), "milk,eggs");
  // The order is fixed: first the event for the changed install, then the one that names the
  // action and its caller.
  ASSERT_EQ(restored.events.size(), 2u);
  EXPECT_EQ(json::to_string(restored.events[0].at("data")), R"({"id":")" + id + R"(","installed":true})");
  EXPECT_EQ(restored.events[1].at("kind"), json::Value("studio.state.changed"));
  EXPECT_EQ(
      json::to_string(restored.events[1].at("data")),
      R"({"id":")" + id + R"(","action":"studio.version.restore","caller":"user","revision":null,"proposal":null})");
  // The data it replaced was backed up before the restore.
  bool before_restore = false;
  for (const auto& entry : fs::directory_iterator(studios() / id / "backups" / "notes")) {
    // The folder also holds the backup from the upgrade, which has no bread, so files are picked
    // by the reason in their names.
    if (entry.path().filename().string().find("-before-restore-") == std::string::npos) continue;
    before_restore = true;
    // Both restore attempts began with the same three rows, so this holds for a backup from either
    // one.
    EXPECT_EQ(sqlite3_rows(entry.path(), "SELECT group_concat(body) FROM notes"), "milk,eggs,bread");
  }
  // Without this flag a folder with no such backup would pass, because the check inside the loop
  // would not have run.
  EXPECT_TRUE(before_restore);
  const auto after = wire.call("studio.versions", json::Object{{"id", id}});
  // The restored version now heads the list as the current one, although it was installed before
  // 1.1.0.
  EXPECT_EQ(after.result().at("items").at(0).at("current"), json::Value(true));
  EXPECT_EQ(after.result().at("items").at(0).at("version"), json::Value("1.0.0"));
  EXPECT_EQ(entries_in(studios() / ".staging"), 0u);
  EXPECT_EQ(wire.call("studio.versions", json::Object{{"id", "7d4b5a80-3c44-4d4b-9a6c-0a4f1e1b2c3d"}}).message(),
            "studio_not_installed");
}

TEST_F(StudioInstallE2E, KeptDataSurvivesAFailedFirstInstallAndComesBackWithTheNext) {
  const DemoPackage first = pack_demo(scratch.path(), "k1", demo_studio_json("1.0.0", kNotesStore),
                                      {{"migrations/notes/0001_init.sql", kInit}});
  // 0001 is the same as in the first package, so the kept store accepts it as already run. The
  // failure comes from 0002, which changes a table that does not exist.
  const DemoPackage broken = pack_demo(
      scratch.path(), "k2", demo_studio_json("1.1.0", kNotesStore),
      {{"migrations/notes/0001_init.sql", kInit}, {"migrations/notes/0002_x.sql", "ALTER TABLE nope ADD x;\n"}});
  ProjectWire wire(data.path());
  ASSERT_TRUE(wire.initialised());
  const auto installed = wire.call("studio.package.install", install_params(first.file));
  ASSERT_TRUE(installed.ok()) << json::to_string(installed.reply);
  const std::string id(installed.result().at("studio").at("id").as_string());
  sqlite3_rows(studios() / id / "data" / "stores" / "notes.sqlite", "INSERT INTO notes(body) VALUES('milk')");
  const auto removed = wire.call("studio.uninstall", json::Object{{"id", id}, {"keep_data", true}});
  ASSERT_TRUE(removed.ok()) << json::to_string(removed.reply);
  // Kept data is filed under studio_id, because the install id goes away with the install and the
  // next package can only be matched by its manifest.
  const fs::path kept = studios() / ".kept" / "com.example.demo";
  ASSERT_TRUE(fs::exists(kept / "data" / "stores" / "notes.sqlite"));

  // The failed first install took the kept data and gave it back, with the settings file.
  const auto refused = wire.call("studio.package.install", install_params(broken.file));
  EXPECT_EQ(refused.message(),
            "Migration 0002_x.sql của kho notes lỗi; dữ liệu giữ nguyên. Lý do: no such table: nope.")
      << json::to_string(refused.reply);
  EXPECT_EQ(sqlite3_rows(kept / "data" / "stores" / "notes.sqlite", "SELECT group_concat(body) FROM notes"), "milk");
  // The version is still 1 and the row is still there, so the failed migration left no trace in
  // the store that was given back.
  EXPECT_EQ(sqlite3_rows(kept / "data" / "stores" / "notes.sqlite", "SELECT MAX(version) FROM kovra_studio_migrations"),
            "1");
  struct stat info {};
  ASSERT_EQ(::stat((kept / "settings.json").c_str(), &info), 0);
  // The settings file must come back readable and writable by its owner only; 0600 has no bits for
  // group or others.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(studios())) left.push_back(entry.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".kept", ".staging"}));

  const auto again = wire.call("studio.package.install", install_params(first.file));
  ASSERT_TRUE(again.ok()) << json::to_string(again.reply);
  const std::string new_id(again.result().at("studio").at("id").as_string());
  // The row was written under the first install and is read here from the new install's own store,
  // so the kept data was taken over without a request for it.
  EXPECT_EQ(
      sqlite3_rows(studios() / new_id / "data" / "stores" / "notes.sqlite", "SELECT group_concat(body) FROM notes"),
      "milk");
  // This marker must not stay in an install that succeeded.
  EXPECT_FALSE(fs::exists(studios() / new_id / ".kept-origin"));
  // The kept folder is gone once the install succeeds, so the data has one home and a later
  // install cannot pick up an old copy.
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace kovra::e2e
