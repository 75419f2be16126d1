#pragma once
// The paged project list and its cursor: the compact [sort value, id] of a page's last project.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::projects {

// Cuts rows fetched one past a page to the page and answers the cursor of its last row (`key`'s
// member, then `id`); none when no row was cut.
std::optional<std::string> next_cursor(std::vector<json::Value>& rows, std::string_view key);

// The two texts of a cursor; two empty texts without one; `cursor_invalid` for anything but a JSON
// array of exactly two strings.
Result<std::pair<std::string, std::string>> decode_cursor(const std::optional<std::string>& cursor);

// {items, next_cursor} for `project.list`'s params.
Result<json::Value> list(store::Store::Locked& store, const json::Value& params);

}  // namespace kovra::runtime::projects
