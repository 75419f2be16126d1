#pragma once
// The statements of the table `mcp_connections` (the person's MCP servers and the status of their
// setup), one function each; the caller holds the store.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::mcp_connections {

// Every row as its payload object with `status` set; a payload that is no JSON gives {status}.
Result<std::vector<json::Object>> list(sqlite::Database& db);
Result<std::string> payload(sqlite::Database& db, const std::string& id);
Result<bool> incomplete(sqlite::Database& db, const std::string& id);
Result<void> insert(sqlite::Database& db, const std::string& id, const std::string& payload);
// The number of changed rows.
Result<std::int64_t> replace(sqlite::Database& db, const std::string& id, const std::string& payload);
Result<void> set_status(sqlite::Database& db, const std::string& id, std::string_view status);
Result<void> set_payload(sqlite::Database& db, const std::string& id, const std::string& payload);
Result<void> mark_removing(sqlite::Database& db, const std::string& id);
Result<void> remove(sqlite::Database& db, const std::string& id);

}  // namespace kovra::runtime::store::mcp_connections
