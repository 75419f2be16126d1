// Studio drafts: the draft id, the starter template and the studio.json writer on a real folder,
// the rows and their lookups, and `studio.drafts` and `studio.draft.create` through the dispatcher
// over a real state database.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kovra/base/json.hpp"
#include "kovra/runtime/drafts/draft_template.hpp"
#include "kovra/runtime/drafts/studio_json.hpp"
#include "kovra/runtime/store/studio_drafts.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::drafts {
namespace {

namespace fs = std::filesystem;

// Binary mode returns the bytes exactly as stored, line ends included. A file that cannot be
// opened reads as an empty string, so a comparison with expected text fails instead of the test
// stopping.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held, creates no parent folder and reports no failure, so callers use it
// where the folder already exists.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Hyphens do not count towards the twelve: 3f2a9c1e gives eight digits and 7b4d the other four, so
// the rest of the project id plays no part.
TEST(StudioDraftTemplate, TheIdTakesTheFirstTwelveHexDigitsLowerCased) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"3f2a9c1e-7b4d-4e0a-9c21-5d8e6f7a1b2c", "local.studio-3f2a9c1e7b4d"},
      {"3F2A9C1E-7B4D-4E0A-9C21-5D8E6F7A1B2C", "local.studio-3f2a9c1e7b4d"},
      // Letters past f are skipped, not taken; an id short of digits gives what it has.
      {"zz-0g1h-2i", "local.studio-012"},
      {"", "local.studio-"},
  };
  for (const auto& [project, studio] : cases) EXPECT_EQ(draft_id(project), studio) << project;
}

// The order matters because the other replacements produce ampersands themselves: with < replaced
// first, the later ampersand step would turn &lt; into &amp;lt;.
TEST(StudioDraftTemplate, EscapingRunsAmpersandFirstAndLeavesApostrophes) {
  EXPECT_EQ(escape_html(R"(Sổ & "Ghi" <b> it's)"), "Sổ &amp; &quot;Ghi&quot; &lt;b&gt; it's");
  // An entity already in the name is text, so its ampersand is escaped too.
  EXPECT_EQ(escape_html("&lt;"), "&amp;lt;");
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own empty
// folder.
struct StudioDraftFolder : ::testing::Test {
  kovra::testing::TempDir dir;
  fs::path folder() const { return dir.path(); }
};

// A name with markup and an apostrophe shows the two treatments side by side: it is escaped in the
// page and kept as typed in the manifest.
TEST_F(StudioDraftFolder, TheTemplateIsWrittenWholeWithThePrettyManifestLast) {
  ASSERT_TRUE(write_template(folder(), "local.studio-abc", "A <b> & 'c'", "en"));
  for (const char* file : {"core/index.ts", "migrations/0001_items.sql", "ui/index.html", "ui/app.js", "ui/style.css",
                           ".gitignore"}) {
    EXPECT_TRUE(fs::is_regular_file(folder() / file)) << file;
  }
  // The ignored path is the manifest's core entry, while the source it names, core/index.ts, stays
  // tracked.
  EXPECT_EQ(read_text(folder() / ".gitignore"), "core/core.js\n");
  // Looks for the whole title element, so a name that was escaped twice or not at all would not be
  // found.
  EXPECT_NE(read_text(folder() / "ui/index.html").find("<title>A &lt;b&gt; &amp; 'c'</title>"), std::string::npos);
  // Compares the full text, which pins member order, the two-space indent and the closing line
  // feed. The locale argument "en" shows up twice, as the key of the name and as the single entry
  // of locales.
  EXPECT_EQ(read_text(folder() / "studio.json"),
            "{\n"
            "  \"contract\": 1,\n"
            "  \"id\": \"local.studio-abc\",\n"
            "  \"name\": {\n"
            "    \"en\": \"A <b> & 'c'\"\n"
            "  },\n"
            "  \"version\": \"1.0.0\",\n"
            "  \"locales\": [\n"
            "    \"en\"\n"
            "  ],\n"
            "  \"surfaces\": {\n"
            "    \"main\": {\n"
            "      \"entry\": \"ui/index.html\",\n"
            "      \"modes\": [\n"
            "        \"panel\",\n"
            "        \"window\"\n"
            "      ],\n"
            "      \"default\": \"panel\"\n"
            "    }\n"
            "  },\n"
            "  \"core\": {\n"
            "    \"kind\": \"worker\",\n"
            "    \"source\": \"core/index.ts\",\n"
            "    \"entry\": \"core/core.js\",\n"
            "    \"protocol\": \"mcp-stdio\"\n"
            "  },\n"
            "  \"actions\": \"core\",\n"
            "  \"stores\": [\n"
            "    {\n"
            "      \"key\": \"main\",\n"
            "      \"kind\": \"sqlite\",\n"
            "      \"migrations\": \"migrations\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // The writer works through this side name, and a finished write must leave nothing under it.
  EXPECT_FALSE(fs::exists(folder() / "studio.json.partial"));
}

// An existing studio.json is the sign that the template was already written. This is what protects
// an agent's edits when a creation is repeated.
TEST_F(StudioDraftFolder, AnyEntryNamedStudioJsonKeepsTheFolderAsItIs) {
  // A folder by that name counts as a written template too.
  fs::create_directories(folder() / "studio.json");
  // A file that is not part of the template shows that the folder's other contents are left alone
  // too.
  write_text(folder() / "notes.txt", "mine");
  // Finding the entry there is a success, not an error, although nothing gets written.
  ASSERT_TRUE(write_template(folder(), "local.studio-abc", "Notes", "vi"));
  EXPECT_FALSE(fs::exists(folder() / "core"));
  EXPECT_FALSE(fs::exists(folder() / "ui"));
  EXPECT_EQ(read_text(folder() / "notes.txt"), "mine");
}

// Empty containers are the special case of an indented writer: they stay on one line as [] and {},
// with no line break between the brackets.
TEST_F(StudioDraftFolder, TheWriterKeepsEmptyContainersAsBracketsAndEndsWithALineFeed) {
  // Starts from an existing file to show that the writer replaces its content completely.
  write_text(folder() / "studio.json", "old");
  ASSERT_TRUE(write_json_pretty(folder(), json::Object{{"locales", json::Array{}}, {"name", json::Object{}}}));
  EXPECT_EQ(read_text(folder() / "studio.json"), "{\n  \"locales\": [],\n  \"name\": {}\n}\n");
  EXPECT_FALSE(fs::exists(folder() / "studio.json.partial"));
  // A folder that is not there fails with the file system's error and writes nothing.
  EXPECT_FALSE(write_json_pretty(folder() / "missing", json::Object{}));
}

// Covers both ways a link could redirect a write: one in place of the writer's side file, and one
// in place of a template folder.
TEST_F(StudioDraftFolder, LinksLeftInTheFolderSendNoWriteOutsideIt) {
  // The folder is a run's workspace, where a command may leave links to the person's files.
  kovra::testing::TempDir outside;
  // A subfolder plays the draft, apart from the second temporary folder that stands for the
  // person's files.
  const fs::path draft = folder() / "draft";
  fs::create_directories(draft);
  write_text(outside.path() / "profile", "keep");
  // Opening this name for writing would follow the link and overwrite profile, so the writer has
  // to deal with an entry already there before it puts any text down.
  fs::create_symlink(outside.path() / "profile", draft / "studio.json.partial");
  ASSERT_TRUE(write_json_pretty(draft, json::Object{{"id", "x"}}));
  // The target keeps its text while the manifest still gets written, so a leftover link does not
  // block the draft either.
  EXPECT_EQ(read_text(outside.path() / "profile"), "keep");
  EXPECT_EQ(read_text(draft / "studio.json"), "{\n  \"id\": \"x\"\n}\n");

  // With studio.json still in place, write_template would return success at once and never come to
  // the linked folder.
  fs::remove(draft / "studio.json");
  // Through this link ui/index.html would land as index.html in the outside folder, the path
  // checked below.
  fs::create_symlink(outside.path(), draft / "ui");
  // Here the link makes the call fail, unlike the side file above.
  EXPECT_FALSE(write_template(draft, "local.studio-abc", "Notes", "vi"));
  EXPECT_FALSE(fs::exists(outside.path() / "index.html"));
  // A failed attempt must leave no studio.json, because a later call would take it for a finished
  // template and write nothing.
  EXPECT_FALSE(fs::exists(draft / "studio.json"));
}

// Joins GoogleTest's fixture with the dispatcher fixture, so projects and drafts are made through
// the same calls a client sends, over a database that the tests can also query directly.
struct StudioDrafts : ::testing::Test, runtime::testing::MethodFixture {
  // A project row of the dispatcher's own making, archived when asked.
  json::Value project(const std::string& request, const std::string& name) {
    // The reply is parsed because call returns text: JSON on success, and on a refusal text that
    // begins with the error code.
    const auto reply = json::parse(call("project.create", json::Object{{"client_request_id", request},
                                                                        {"name", name},
                                                                        {"parent", dir.path().string()}}));
    // EXPECT is used because the fatal ASSERT macros cannot stand in a function that returns a
    // value; after a failure the caller receives a null value.
    EXPECT_TRUE(reply && reply->is_object()) << name;
    return reply ? *reply : json::Value();
  }
  // Requires the member to exist and to be a string. The result is a copy, so it does not depend
  // on the JSON value it came from.
  std::string text(const json::Value& value, std::string_view member) {
    return std::string(value.at(member).as_string());
  }
  std::string list() { return call("studio.drafts"); }
};

// The table has no foreign key to projects, which lets the rows below name projects that were
// never created.
TEST_F(StudioDrafts, RowsAreOnlyInsertedAndTheLookupsCompareExactly) {
  EXPECT_EQ(
      rows("SELECT sql FROM sqlite_master WHERE name='studio_drafts'"),
      std::vector<std::string>{"CREATE TABLE studio_drafts(\n    project_id TEXT PRIMARY KEY,\n    studio_id TEXT NOT "
                               "NULL UNIQUE,\n    created_at TEXT NOT NULL)"});
  // Created through the dispatcher before the store is locked, since from there on this test works
  // on the locked connection itself.
  const auto notes = project("p1", "Notes");
  const std::string id = text(notes, "id");
  const std::string root = text(notes, "root");
  // The connection is borrowed from this guard, so the guard must live as long as db is used, here
  // until the end of the test.
  auto guard = lock_for_test(*services->store);
  auto& db = guard.connection();
  ASSERT_TRUE(store::studio_drafts::record_draft(db, id, "local.studio-a", "2026-01-01T00:00:00+00:00"));
  // A second record of the project keeps the first; another project may not take the Studio id.
  ASSERT_TRUE(store::studio_drafts::record_draft(db, id, "local.studio-b", "2026-01-02T00:00:00+00:00"));
  // The UNIQUE constraint on studio_id decides this one: the project is new, but its Studio id
  // already belongs to another.
  EXPECT_FALSE(store::studio_drafts::record_draft(db, "p-other", "local.studio-a", "2026-01-02T00:00:00+00:00"));
  // Still the first id, so the successful second record above was ignored and did not replace
  // anything.
  EXPECT_EQ(store::studio_drafts::studio_of_project(db, id).value(), std::optional<std::string>("local.studio-a"));
  EXPECT_EQ(store::studio_drafts::project_of_draft(db, "local.studio-a").value(), std::optional<std::string>(id));
  const auto found = store::studio_drafts::draft_for_root(db, root).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->studio_id, "local.studio-a");
  // The root is compared as text without normalizing: one trailing slash is enough to find no
  // draft, and that is an empty result, not an error.
  EXPECT_FALSE(store::studio_drafts::draft_for_root(db, root + "/").value());

  // Newest first, equal times by project id.
  ASSERT_TRUE(db.exec("INSERT INTO studio_drafts VALUES('p-b','local.studio-pb','2026-03-01T00:00:00+00:00'),"
                      "('p-a','local.studio-pa','2026-03-01T00:00:00+00:00')"));
  // The two equal rows went in as p-b, then p-a, so insertion order cannot pass for the sort by
  // project id. The recorded project dates from January and comes after both March rows.
  std::string order;
  const auto listed = store::studio_drafts::list_rows(db);
  ASSERT_TRUE(listed);
  for (const auto& row : *listed) order += row.project_id + " ";
  EXPECT_EQ(order, "p-a p-b " + id + " ");
}

// Each project stands for one outcome: a readable manifest, a broken one, and an archived project
// that must not be listed.
TEST_F(StudioDrafts, TheListLeavesOutArchivedAndMissingProjectsAndReadsEachManifest) {
  const auto kept = project("p1", "Kept");
  const auto broken = project("p2", "Broken");
  const auto archived = project("p3", "Archived");
  // The number serves as both id and date: "02" gives local.studio-002, created on 2026-01-02. The
  // broken draft is therefore newer than the kept one and comes first in the list.
  for (const auto& [p, at] : {std::pair{kept, "01"}, std::pair{broken, "02"}, std::pair{archived, "03"}}) {
    exec("INSERT INTO studio_drafts VALUES('" + text(p, "id") + "','local.studio-" + std::string("0") + at +
         "','2026-01-" + at + "T00:00:00+00:00')");
  }
  // A draft whose project row went is left out too.
  exec("INSERT INTO studio_drafts VALUES('gone','local.studio-gone','2026-02-01T00:00:00+00:00')");
  // The template gets the name "Sổ tay" while the project is called "Kept", so the list shows
  // which of the two names it used.
  ASSERT_TRUE(write_template(text(kept, "root"), "local.studio-001", "Sổ tay", "vi"));
  // JSON that breaks off in the middle keeps the draft in the list, with readable false, a null
  // version and the project's name in place of the manifest's.
  write_text(fs::path(text(broken, "root")) / "studio.json", "{\"contract\":1,");
  const auto archiving = call("project.archive", json::Object{{"id", archived.at("id")},
                                                              {"expected_revision", 1},
                                                              {"client_request_id", "a1"},
                                                              {"archived", true}});
  // Confirms that the archiving took effect, so a wrong list below cannot be blamed on a refused
  // call.
  ASSERT_NE(archiving.find("\"archived\":true"), std::string::npos) << archiving;
  // The install is matched by Studio id, local.studio-001. The manifest is placed inside an SQL
  // literal, which works because this template's text holds no apostrophe. Version 1.0.3 differs
  // from the draft's 1.0.0 to keep the two apart in the reply.
  exec("INSERT INTO studio_installs VALUES('i1','local.studio-001','1.0.3','d9','" +
       read_text(fs::path(text(kept, "root")) / "studio.json") +
       "',NULL,'{}','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");

  // Written out as text to pin member order and the nulls: the version and install of the broken
  // draft are present as null, not left out.
  const std::string expected =
      R"({"items":[{"project_id":")" + text(broken, "id") + R"(","studio_id":"local.studio-002","name":"Broken",)"
      R"("root":")" + text(broken, "root") + R"(","version":null,"readable":false,"installed":null},)"
      R"({"project_id":")" + text(kept, "id") + R"(","studio_id":"local.studio-001","name":"Sổ tay",)"
      R"("root":")" + text(kept, "root") + R"(","version":"1.0.0","readable":true,)"
      R"("installed":{"id":"i1","version":"1.0.3","digest":"d9"}}]})";
  EXPECT_EQ(list(), expected);
}

// The request id makes a creation repeatable, for instance after a lost reply. The name comes with
// outer spaces to show that the draft holds the trimmed one.
TEST_F(StudioDrafts, ACreationRepeatedWithItsRequestIdWritesNothingAndAddsNoRow) {
  const json::Object params{{"client_request_id", "r1"}, {"name", "  Sổ & \"Ghi\" "}, {"parent", dir.path().string()}};
  const auto created = json::parse(call("studio.draft.create", params));
  ASSERT_TRUE(created && created->is_object()) << call("studio.drafts");
  const auto& draft = created->at("draft");
  const fs::path root(text(created->at("project"), "root"));
  EXPECT_EQ(text(draft, "studio_id"), draft_id(text(created->at("project"), "id")));
  EXPECT_EQ(draft.at("readable"), json::Value(true));
  EXPECT_EQ(text(draft, "name"), "Sổ & \"Ghi\"");
  // Stands for work done between the two calls; a repeat that wrote the template again would
  // destroy it.
  write_text(root / "core/index.ts", "// the agent's core\n");

  const auto again = json::parse(call("studio.draft.create", params));
  ASSERT_TRUE(again);
  // Compares the whole draft object, so the repeat has to answer with the same ids, root and
  // manifest details as the first call.
  EXPECT_EQ(again->at("draft"), draft);
  EXPECT_EQ(read_text(root / "core/index.ts"), "// the agent's core\n");
  EXPECT_EQ(rows("SELECT count(*) FROM studio_drafts"), std::vector<std::string>{"1"});
  // Two equal events are expected: the repeated creation adds no row but still announces a change.
  // The refused call comes later in the test and is not part of this count.
  EXPECT_EQ(rows("SELECT payload FROM runtime_events WHERE kind='studio.changed'"),
            (std::vector<std::string>{R"({"drafts":true})", R"({"drafts":true})"}));
  // The same id with other params is the project service's refusal, and nothing more happens.
  auto other = params;
  other["name"] = "Other";
  // The code request_id_reused is 17 characters long, so the comparison covers the code and leaves
  // out whatever text follows it.
  EXPECT_EQ(call("studio.draft.create", other).substr(0, 17), "request_id_reused");
  EXPECT_EQ(rows("SELECT count(*) FROM studio_drafts"), std::vector<std::string>{"1"});
}

// No locale is passed to the creation itself: it comes from the environment saved beforehand, so
// that call has to go first.
TEST_F(StudioDrafts, AnEnglishEnvironmentNamesTheStarterInEnglish) {
  ASSERT_EQ(call("studio.environment.set", json::Object{{"locale", "en"}, {"theme", "dark"}}), R"({"saved":true})");
  const auto created = json::parse(call("studio.draft.create", json::Object{{"client_request_id", "r1"},
                                                                            {"name", "Notebook"},
                                                                            {"parent", dir.path().string()}}));
  ASSERT_TRUE(created && created->is_object());
  // Read back from the project's folder, so the check covers what was written and not just what
  // the reply says.
  const auto manifest = json::parse(read_text(fs::path(text(created->at("project"), "root")) / "studio.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(json::to_string(manifest->at("name")), R"({"en":"Notebook"})");
  EXPECT_EQ(json::to_string(manifest->at("locales")), R"(["en"])");
}

}  // namespace
}  // namespace kovra::runtime::drafts
