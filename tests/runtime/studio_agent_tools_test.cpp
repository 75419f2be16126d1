// The definitions of the agent's Studio tools for a run, over a real state database with installs
// written as rows: which Studios and stores they list, in which order, under which names.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/base/json.hpp"
#include "kovra/runtime/studios/agent_tools.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::studios {
namespace {

// The id goes in unescaped, and stores and settings are spliced in as raw JSON, so the callers
// must pass valid JSON text. The English and Vietnamese names differ, which lets a test see which
// language was picked.
std::string manifest(const std::string& id, const std::string& stores, const std::string& settings) {
  return R"({"contract":1,"id":")" + id + R"(","name":{"en":"Name )" + id + R"(","vi":"Tên )" + id +
         R"("},"version":"1.0.0","surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
         R"("stores":)" + stores + R"(,"settings":)" + settings + "}";
}

// Has one store of each kind, so a listing that names main but not files shows that folder stores
// are left out.
const std::string kSqlite =
    R"([{"key":"main","kind":"sqlite","migrations":"migrations/main"},{"key":"files","kind":"folder"}])";
const std::string kFolderOnly = R"([{"key":"files","kind":"folder"}])";
const std::string kSize =
    R"([{"type":"number","key":"size","title":{"vi":"Cỡ"},"default":12,"minimum":8,"maximum":32,"step":2}])";

// Sets only the server id and the name; the server id is what ties a tool to an install.
tools::registry::McpTool offered(const std::string& server) {
  tools::registry::McpTool tool;
  tool.selected.server_id = server;
  tool.name = server + "/x";
  return tool;
}

struct StudioAgentTools : ::testing::Test, runtime::testing::MethodFixture {
  // An install x is reached through tools of the server "studio-x". The values are pasted into the
  // SQL text, so none may contain a single quote. The rows share the same times, so these cannot
  // tell installs apart.
  void add(const std::string& install, const std::string& stores, const std::string& settings) {
    const std::string text = manifest("com.example." + install, stores, settings);
    exec("INSERT INTO studio_installs VALUES('" + install + "','com.example." + install + "','1.0.0','d0','" + text +
         "',NULL,'{}','2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
  }
  // Each definition gives two strings, first the name with its description and then the schema, so
  // three tools make six entries. Only a write effect adds the [writes] mark. A failure becomes a
  // single "error: " entry, which shows up in the comparison.
  std::vector<std::string> describe(const std::vector<tools::registry::McpTool>& tools) {
    auto guard = lock_for_test(*services->store);
    auto specs = agent_tool_specs(guard.connection(), tools);
    if (!specs) return {"error: " + specs.error().message};
    std::vector<std::string> out;
    for (const auto& spec : *specs) {
      out.push_back(spec.name + (spec.effect == agent_types::Effect::write ? " [writes] " : " ") + spec.description);
      out.push_back(json::to_string(spec.schema));
    }
    return out;
  }
};

TEST_F(StudioAgentTools, OnlyTheRunsInstalledStudiosAreListedInInstallOrder) {
  // Added as b before a, and offered below in that order too, yet a:main is expected first: the
  // list follows neither the insertion nor the offers.
  add("b", kSqlite, kSize);
  add("a", kSqlite, "[]");
  add("f", kFolderOnly, "[]");
  // Both data tools share this enum, so a store that is not listed cannot be named in a call that
  // follows the schema.
  const std::string store_schema =
      R"({"type":"string","enum":["a:main","b:main"],"description":"Which store to read."})";
  const std::string lines = R"(a:main = store "main" of the Studio "Tên com.example.a"; )"
                            R"(b:main = store "main" of the Studio "Tên com.example.b")";
  // Two tools of one core, a server that is no Studio's, a Studio since uninstalled.
  const auto described = describe({offered("studio-b"), offered("studio-a"), offered("studio-b"), offered("files"),
                                    offered("studio-gone"), offered("studio-f")});
  // studio-b is offered twice and listed once, while files, studio-gone and studio-f add nothing.
  // Only b appears in the settings tool, because a declares an empty settings list. The text
  // "number 8..32, step 2" is made from the setting's minimum, maximum and step. No
  // studio_environment row exists yet, and the names are the Vietnamese ones.
  EXPECT_EQ(described, (std::vector<std::string>{
                           "studio_data_schema Show the tables, columns and row counts of a Kovra Studio's own SQLite "
                           "data. Read-only. Stores: " + lines + ".",
                           R"({"type":"object","additionalProperties":false,"properties":{"store":)" + store_schema +
                               R"(},"required":["store"]})",
                           "studio_data_query Run one read-only SQL SELECT on a Kovra Studio's own SQLite data and get "
                           "the rows (at most 200 rows, 3 seconds). To change data, use the Studio's actions instead. "
                           "Stores: " + lines + ".",
                           R"({"type":"object","additionalProperties":false,"properties":{"store":)" + store_schema +
                               R"(,"sql":{"type":"string","minLength":1,"maxLength":4000},)"
                               R"("limit":{"type":"integer","minimum":1,"maximum":200}},"required":["store","sql"]})",
                           "studio_settings_update [writes] Change settings the person keeps for a Kovra Studio. Only "
                           "declared settings and values are accepted; null restores the default. Settings: b = Studio "
                           "\"Tên com.example.b\": size (number 8..32, step 2).",
                           R"({"type":"object","additionalProperties":false,"required":["studio","values"],)"
                           R"("properties":{"studio":{"type":"string","enum":["b"],"description":"Which Studio."},)"
                           R"("values":{"type":"object","minProperties":1,)"
                           R"("description":"Setting keys and their new values."}}})"}));
  // Folder stores only, no settings, or no Studio server at all: no tool.
  EXPECT_EQ(describe({offered("studio-f"), offered("files")}), std::vector<std::string>{});
  // The person's English Studio environment names the Studio in English.
  exec(R"(INSERT INTO metadata(key,value) VALUES('studio_environment','{"locale":"en","theme":"light"}'))");
  // Entry 0 is the schema tool's description, which holds the store lines. With the locale now en,
  // the same install that read "Tên com.example.a" above reads "Name com.example.a".
  EXPECT_NE(describe({offered("studio-a")}).at(0).find(R"("Name com.example.a")"), std::string::npos);
}

}  // namespace
}  // namespace kovra::runtime::studios
