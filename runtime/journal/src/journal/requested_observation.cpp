// The observation a call asks for.

#include "kovra/runtime/journal/requested_observation.hpp"

namespace kovra::runtime::journal {
namespace {

// Null for a value that is not an object as well as for an absent name, while a name holding JSON
// null gives a non-null pointer. The result points into `value`.
const json::Value* member(const json::Value& value, std::string_view name) {
  const auto* fields = value.if_object();
  return fields != nullptr ? fields->if_contains(name) : nullptr;
}

json::Value copied(const json::Value& request, std::string_view name) {
  const auto* found = member(request, name);
  return found != nullptr ? *found : json::Value(nullptr);
}

bool is_text(const json::Value& request, std::string_view name) {
  const auto* found = member(request, name);
  return found != nullptr && found->is_string();
}

bool is_object(const json::Value& request, std::string_view name) {
  const auto* found = member(request, name);
  return found != nullptr && found->is_object();
}

}  // namespace

// Null for any other tool and for an action without `result_observation`. One that is present but
// not an object, say null, still gives a record, with nulls and falses throughout.
json::Value requested_observation(std::string_view tool, const json::Value& arguments) {
  const json::Value* request = nullptr;
  if (tool == "browser_observe" || tool == "desktop_observe") {
    request = &arguments;
  } else if (tool == "browser_action" || tool == "desktop_action") {
    request = member(arguments, "result_observation");
  }
  if (request == nullptr) return nullptr;
  const auto* page = member(*request, "semantic_page");
  json::Object out;
  // Copied with no type check; an absent one becomes null, so the six keys are in each record.
  for (const std::string_view name :
       {"projection", "scope", "screenshot", "element_offset", "text_offset", "option_offset"}) {
    out[name] = copied(*request, name);
  }
  // From here on only a member's presence with the expected type is noted: a `text_query` of "abc"
  // leaves just true.
  out["has_text_query"] = is_text(*request, "text_query");
  out["has_crop"] = is_object(*request, "region");
  out["has_target_read"] = is_object(*request, "read_text");
  out["semantic_page"] = page != nullptr && page->is_object();
  out["has_tree_cursor"] = page != nullptr && is_text(*page, "tree_cursor");
  out["semantic_search"] = is_object(*request, "semantic_search");
  return json::Value(std::move(out));
}

}  // namespace kovra::runtime::journal
