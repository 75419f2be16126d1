#pragma once
// An in-memory state database with the skill tables, skill revisions built from small SKILL.md
// packages, and a reader of result rows as "a|b" texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovra/agent_skills/package.hpp"
#include "kovra/agent_skills/registry_store.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::agent_skills::testing {

struct SkillSpec {
  std::string source = "local";
  std::string key;
  std::string name;
  std::string revision;   // empty: the content hash
  std::string metadata;   // YAML lines of the front matter's metadata mapping, each "  key: value\n"
  std::string body = "Follow the steps.\n";
};

inline SkillRevision revision_of(const SkillSpec& spec) {
  std::string text = "---\nname: " + spec.name + "\ndescription: Does " + spec.name + ".\n";
  if (!spec.metadata.empty()) text += "metadata:\n" + spec.metadata;
  text += "---\n" + spec.body;
  auto built = SkillRevision::from_files(spec.source, spec.key, spec.revision, PackageFiles{{"SKILL.md", text}});
  EXPECT_TRUE(built) << built.error().message;
  return std::move(built).value();
}

inline SkillRevision skill(const std::string& name, std::string source = "local", std::string metadata = "",
                           std::string revision = "") {
  return revision_of(SkillSpec{std::move(source), name, name, std::move(revision), std::move(metadata)});
}

struct SkillDb {
  kovra::sqlite::Database db;

  SkillDb() {
    auto opened = kovra::sqlite::Database::open(":memory:");
    EXPECT_TRUE(opened);
    db = std::move(opened).value();
    EXPECT_TRUE(sqlite::initialize(db));
  }

  void install(const SkillRevision& revision, std::string_view scope = "desktop") {
    auto done = sqlite::install(db, scope, revision);
    ASSERT_TRUE(done) << done.error().message;
  }

  // Every row of `sql`, columns joined with '|'.
  std::vector<std::string> rows(std::string_view sql) {
    std::vector<std::string> out;
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt);
    if (!stmt) return out;
    for (;;) {
      auto row = stmt->step();
      if (!row || !*row) return out;
      std::string line;
      for (int i = 0; i < stmt->column_count(); ++i) line += (i == 0 ? "" : "|") + std::string(stmt->column_text(i));
      out.push_back(std::move(line));
    }
  }
};

}  // namespace kovra::agent_skills::testing
