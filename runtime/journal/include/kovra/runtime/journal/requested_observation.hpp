#pragma once
// What a browser or desktop call asks to see, summarised from its arguments alone for the
// `tool.started` announcement: the copied view members and whether it asks for a text search, a
// crop, a target read, a semantic page (with a tree cursor) or a semantic search.

#include <string_view>

#include "kovra/base/json.hpp"

namespace kovra::runtime::journal {

// The summary for a call of `tool` with `arguments`; null for a tool that observes no surface and
// for an action that asks for no observation after it.
json::Value requested_observation(std::string_view tool, const json::Value& arguments);

}  // namespace kovra::runtime::journal
