#pragma once
// A Studio with one SQLite store `notes` and a JavaScript core, at two data versions: 1.0.0 creates
// the table, 1.1.0 adds the column `c2` and fills it. Each version's core reads what its version
// expects (the newer one `c2`, so a store left at the older level fails it with "no such column"),
// and has a write action. Also reading a store with Debian's sqlite3 program, and the pieces of an
// install's folder the restore and crash tests look at.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/project_wire.hpp"
#include "support/studio_archives.hpp"

namespace kovra::e2e {

struct StorePackage {
  std::filesystem::path file;
  std::string digest;
};

inline std::string store_studio_core(bool newer) {
  const std::string read = newer ? "SELECT count(c2) AS n FROM notes" : "SELECT count(body) AS n FROM notes";
  return std::string(R"js(var __kovraStudioModule={default:{factory:s=>({)js") +
         R"js("notes.check":{title:"Xem",effect:"read",run:()=>({version:)js" + (newer ? "2" : "1") +
         R"js(,n:s.stores.notes.get(")js" + read + R"js(").n})},)js" +
         R"js("notes.add":{title:"Thêm",effect:"write",)js"
         R"js(run:()=>{s.stores.notes.run("INSERT INTO notes(body) VALUES('added')");)js"
         R"js(return {version:)js" +
         (newer ? "2" : "1") + R"js(};}}})}};)js" + "\n";
}

// Packs a Studio folder into `file` with --pack-studio; answers the package's digest (empty when
// packing failed, which fails the caller's expectations).
inline std::string pack_studio_folder(const std::filesystem::path& folder, const std::filesystem::path& file) {
  const auto packed =
      kovra::test_support::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", folder.string(), file.string()});
  EXPECT_EQ(packed.status, 0) << packed.out;
  auto parsed = json::parse(packed.out);
  return parsed ? std::string(parsed->at("digest").as_string()) : std::string();
}

// Packs 1.0.0 (`newer` false) or 1.1.0 into the scratch folder.
inline StorePackage pack_store_studio(const std::filesystem::path& scratch, bool newer) {
  namespace ts = kovra::test_support;
  const std::string version = newer ? "1.1.0" : "1.0.0";
  auto files = ts::minimal_studio(
      R"({"contract":1,"id":"com.example.stores","name":{"en":"Stores"},"version":")" + version +
      R"(","surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
      R"("core":{"kind":"worker","entry":"core/core.js","protocol":"mcp-stdio"},"actions":"core",)"
      R"("stores":[{"key":"notes","kind":"sqlite","migrations":"migrations/notes"}]})");
  files.emplace("core/core.js", store_studio_core(newer));
  files.emplace("migrations/notes/0001_init.sql", "CREATE TABLE notes(id INTEGER PRIMARY KEY, body BLOB NOT NULL);\n");
  if (newer) {
    files.emplace("migrations/notes/0002_c2.sql",
                  "ALTER TABLE notes ADD COLUMN c2 TEXT;\nUPDATE notes SET c2 = hex(substr(body, 1, 4));\n"
                  "CREATE INDEX notes_c2 ON notes(c2);\n");
  }
  const std::filesystem::path folder = scratch / ("stores-" + version);
  ts::write_folder(folder, files);
  const std::filesystem::path file = scratch / ("stores-" + version + ".qxstudio");
  return StorePackage{file, pack_studio_folder(folder, file)};
}

// What Debian's sqlite3 prints for the SQL on the file.
inline std::string store_cli(const std::filesystem::path& store, const std::string& sql) {
  return shell_output("sqlite3 '" + store.string() + "' \"" + sql + "\"");
}

inline std::string store_level_of(const std::filesystem::path& store) {
  return store_cli(store, "SELECT MAX(version) FROM kovra_studio_migrations");
}

// `rows` notes of 400 random bytes each, ids 1 to `rows`.
inline void fill_notes(const std::filesystem::path& store, int rows) {
  store_cli(store, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<" + std::to_string(rows) +
                       ") INSERT INTO notes(body) SELECT randomblob(400) FROM c");
}

// The names in a folder that a backup or a restore writes only while it runs.
inline std::vector<std::string> unfinished_files(const std::filesystem::path& install) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(install, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".partial") != std::string::npos || name.starts_with(".restore-")) out.push_back(name);
  }
  return out;
}

}  // namespace kovra::e2e
