// The preview that stands in for a stored large tool output.

#include <array>
#include <string>

#include "kovra/agent_core/history_pages.hpp"
#include "kovra/agent_core/output_text.hpp"
#include "kovra/agent_core/preview.hpp"

namespace kovra::agent_core::tool_output {
namespace {

// Each budget bounds the whole object being filled, not just the member added. In preview() the
// limits rise in call order, data 10000, excerpt 11000, fields 12000, so a step that fills its
// limit still leaves room for the next.
constexpr std::size_t kSummaryBudget = 2500;
constexpr std::size_t kNestedObservationBudget = 10000;
constexpr std::size_t kObservationBudget = 9000;
constexpr std::size_t kDataBudget = 10000;
constexpr std::size_t kExcerptBudget = 11000;
constexpr std::size_t kFieldsBudget = 12000;
constexpr std::size_t kExcerptChars = 1500;

// Members are tried in this order against one shared budget, so the order is a priority: earlier
// names claim the space first.
constexpr std::array<std::string_view, 23> kSummaryMembers = {
    "outcome",         "execution",       "status",          "code",
    "reason",          "executed",        "isError",         "needs_user",
    "prompt",          "hash",            "before_hash",     "after_hash",
    "exit_code",       "path",            "next_cursor",     "total_steps",
    "attempted_steps", "completed_steps", "executed_steps",  "unknown_dispatch_steps",
    "unexecuted_steps", "stop_reason",    "stop"};

constexpr std::array<std::string_view, 5> kObservationIdentity = {"observation_id", "session_generation", "width",
                                                                  "height", "image_transform"};

bool has_text_id(const json::Value& v) {
  const auto* o = v.if_object();
  const auto* id = o ? o->if_contains("observation_id") : nullptr;
  return id && id->is_string();
}

// Grows the list one entry at a time and measures the whole preview after each, so everything
// added before counts too. The first entry that does not fit is taken back, ends the list and
// forces fields_truncated to true; smaller entries after it are not tried.
void add_fields(json::Object& preview, const json::Value& output) {
  auto index = history_tools::output_fields(output);
  const auto* flag = index.if_contains("fields_truncated");
  preview["fields_truncated"] = flag ? *flag : json::Value();
  preview["fields"] = json::Array();
  const auto* entries = index.if_contains("fields");
  if (!entries || !entries->is_array()) return;
  json::Array list;
  for (const auto& entry : entries->get_array()) {
    list.push_back(entry);
    preview["fields"] = list;
    if (!output_text::compact_size(preview, kFieldsBudget)) {
      list.pop_back();
      preview["fields"] = std::move(list);
      preview["fields_truncated"] = true;
      return;
    }
  }
}

}  // namespace

// Gives an empty object for anything but a JSON object. The prefix is the JSON pointer of value
// within the stored output: "/data" makes a nested observation point to "/data/observation".
json::Object summary(const json::Value& value, std::string_view output_id, std::string_view prefix) {
  json::Object s;
  const auto* object = value.if_object();
  if (!object) return s;
  for (auto name : kSummaryMembers) {
    if (const auto* v = object->if_contains(name)) try_insert(s, name, *v, kSummaryBudget);
  }
  const auto* nested = object->if_contains("observation");
  if (nested && has_text_id(*nested)) {
    s["observation"] = observation_projection(*nested, output_id, std::string(prefix) + "/observation");
    for (auto name : kObservationIdentity) {
      // These identity members come from the outer object, and the budget covers the summary with
      // the projection already in it.
      if (const auto* v = object->if_contains(name)) try_insert(s, name, *v, kNestedObservationBudget);
    }
  } else if (has_text_id(value)) {
    const auto projection = observation_projection(value, output_id, prefix);
    // Here the value is itself the observation, so its projection is merged member by member and
    // one that does not fit is dropped alone.
    for (const auto& m : projection) try_insert(s, m.key(), m.value(), kObservationBudget);
  }
  return s;
}

json::Object preview(const json::Value& output, std::string_view output_id) {
  json::Object p = summary(output, output_id, "");
  if (const auto* o = output.if_object()) {
    if (const auto* data = o->if_contains("data"); data && data->is_object()) {
      try_insert(p, "data", summary(*data, output_id, "/data"), kDataBudget);
    }
  }
  p["truncated"] = true;
  p["output_ref"] = output_id;
  p["content_trust"] = kContentTrust;
  json::Object read_with;
  read_with["output_ref"] = output_id;
  read_with["offset"] = 0;
  // Replaces the read_with that summary() merges in when the output is itself an observation, so
  // the top level refers to the text from offset 0.
  p["read_with"] = std::move(read_with);

  // The whole text is streamed once through a counter that keeps only its head.
  output_text::HeadSink text(kExcerptChars);
  json::write(text, output);
  p["total_chars"] = text.chars();
  // The excerpt goes in whole or not at all. Its size is that of the JSON form, where escaped
  // quotes and line breaks take more than one character.
  try_insert(p, "excerpt", json::Value(text.head()), kExcerptBudget);

  add_fields(p, output);
  return p;
}

}  // namespace kovra::agent_core::tool_output
