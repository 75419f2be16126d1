#include "kovra/agent_core/tool_schemas.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

namespace kovra::agent_core::tool_schemas {
namespace {

struct Table {
  std::mutex lock;
  std::unordered_map<std::string, json_schema::Schema> kept;
};

Table& table() {
  static Table* shared = new Table();  // never destroyed: tools may validate while the process exits
  return *shared;
}

}  // namespace

Result<json_schema::Schema> compiled(const json::Value& schema) {
  std::string key = json::to_string(schema);
  auto& t = table();
  {
    std::lock_guard held(t.lock);
    if (const auto found = t.kept.find(key); found != t.kept.end()) return found->second;
  }
  // Compiled outside the lock: a slow schema holds up no other tool.
  KOVRA_TRY(auto made, json_schema::Schema::compile(schema));
  std::lock_guard held(t.lock);
  if (t.kept.size() >= kMaxKept) t.kept.clear();
  t.kept.emplace(std::move(key), made);
  return made;
}

}  // namespace kovra::agent_core::tool_schemas
