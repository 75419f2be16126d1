// The project list: newest opened first, 30 a page, searched by the lowercased name.

#include "kovra/runtime/projects/project_list.hpp"

#include "kovra/base/unicode.hpp"
#include "kovra/runtime/protocol/project_params_codecs.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/store/project_records.hpp"

namespace kovra::runtime::projects {
namespace {

json::Value project_member(const json::Value& row, std::string_view key) {
  const auto* member = row.is_object() ? row.as_object().if_contains(key) : nullptr;
  return member != nullptr ? *member : json::Value(nullptr);
}

}  // namespace

std::optional<std::string> next_cursor(std::vector<json::Value>& rows, std::string_view key) {
  if (rows.size() <= store::kProjectPage) return std::nullopt;
  rows.resize(store::kProjectPage);
  const json::Value& last = rows.back();
  json::Array cursor;
  cursor.push_back(project_member(last, key));
  cursor.push_back(project_member(last, "id"));
  return json::to_string(json::Value(std::move(cursor)));
}

Result<std::pair<std::string, std::string>> decode_cursor(const std::optional<std::string>& cursor) {
  if (!cursor) return std::pair<std::string, std::string>();
  auto parsed = json::parse(*cursor);
  if (!parsed || !parsed->is_array()) return rpc::service_error("cursor_invalid");
  const auto& items = parsed->as_array();
  if (items.size() != 2 || !items[0].is_string() || !items[1].is_string()) return rpc::service_error("cursor_invalid");
  return std::pair<std::string, std::string>(std::string(items[0].get_string()), std::string(items[1].get_string()));
}

Result<json::Value> list(store::Store::Locked& store, const json::Value& params) {
  KOVRA_TRY(const auto read, rpc::read_params<protocol::ProjectListParams>(params));
  const std::string search = read.search ? unicode::to_lower(*read.search) : std::string();
  const bool archived = read.archived.value_or(false);
  KOVRA_TRY(const auto after, decode_cursor(read.cursor));
  KOVRA_TRY(auto rows, store::list_projects(store, archived, search, after.first, after.second));
  auto cursor = next_cursor(rows, "last_opened_at");
  json::Array items;
  for (auto& row : rows) items.push_back(std::move(row));
  json::Object page;
  page["items"] = std::move(items);
  page["next_cursor"] = cursor ? json::Value(*cursor) : json::Value(nullptr);
  return json::Value(std::move(page));
}

}  // namespace kovra::runtime::projects
