// Every schema document compiled into the programs must use only keywords the validator
// implements: an ignored keyword would silently accept what the schema means to refuse.
// Documents are found by walking the components' data/ folders, so a new embedded schema is
// checked without touching this file; a schema built in code can call `unsupported_keywords`
// from its own suite.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/json_schema.hpp"

namespace kovra::json_schema {
namespace {

namespace fs = std::filesystem;

// A data file is a schema document when its root says so.
bool is_schema_document(const json::Value& v) {
  const auto* root = v.if_object();
  return root != nullptr &&
         (root->contains("$schema") || root->contains("$defs") || root->contains("$id"));
}

// Members some documents carry at their root for their readers, which every validator ignores
// (the remote contract's `version` and shared `limits` among them).
const std::set<std::string> kDocumentMembers = {"/protocol_version", "/contract", "/version", "/limits"};

std::vector<fs::path> embedded_json_files() {
  std::vector<fs::path> out;
  const fs::path source(KOVRA_SOURCE_DIR);
  for (const char* top : {"libs", "runtime", "programs"}) {
    if (!fs::exists(source / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(source / top)) {
      if (entry.is_regular_file() && entry.path().extension() == ".json" &&
          entry.path().parent_path().filename() == "data") {
        out.push_back(entry.path());
      }
    }
  }
  return out;
}

TEST(EmbeddedSchemas, UseOnlyImplementedKeywordsAndCompile) {
  int schemas = 0;
  for (const auto& path : embedded_json_files()) {
    SCOPED_TRACE(path.string());
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto doc = json::parse(text.str());
    ASSERT_TRUE(doc) << doc.error().message;
    if (!is_schema_document(*doc)) continue;
    ++schemas;
    for (const auto& k : unsupported_keywords(*doc)) {
      if (kDocumentMembers.count(k.location) != 0) continue;
      ADD_FAILURE() << "the validator ignores \"" << k.keyword << "\" at " << k.location;
    }
    // Every definition compiles, not only the ones the root reaches.
    json::Value all = *doc;
    if (const auto* defs = doc->as_object().if_contains("$defs"); defs != nullptr && defs->is_object()) {
      json::Array refs;
      for (const auto& d : defs->get_object()) {
        refs.emplace_back(json::Object{{"$ref", "#/$defs/" + escape_pointer_segment(d.key())}});
      }
      all.as_object()["allOf"] = std::move(refs);
    }
    auto compiled = Schema::compile(all);
    EXPECT_TRUE(compiled) << compiled.error().message;
  }
  EXPECT_GE(schemas, 1) << "no embedded schema document found under " << KOVRA_SOURCE_DIR;
}

}  // namespace
}  // namespace kovra::json_schema
