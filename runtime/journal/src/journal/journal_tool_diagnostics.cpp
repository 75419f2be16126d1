// Diagnostics of a surface tool's finished call, read member by member from the recorded result
// document. Numbers are copied as the tool wrote them; a member whose condition fails is left
// out, except inside the observation and step entries, where a missing value is null.

#include "journal_tool_diagnostics.hpp"

#include <array>
#include <string>

namespace kovra::runtime::journal {
namespace {

constexpr std::size_t kMaxCodeChars = 64;
constexpr std::size_t kMaxProblemBytes = 300;
// Applied to `path` and `rule` separately, in bytes; exactly 256 still passes.
constexpr std::size_t kMaxViolationTextBytes = 256;
// Counts the entries examined, not those kept: if two of the first six are malformed, four come
// out and the seventh is not tried.
constexpr std::size_t kViolationsLooked = 6;
constexpr std::size_t kMaxStopReasonBytes = 300;

// Members of the document's top level, copied under the same name when they are counts.
constexpr std::array<std::string_view, 13> kCounters = {
    "observation_ms", "preflight_ms",   "sequence_ms",     "settle_ms",
    "publication_ms", "executed_steps", "total_steps",     "attempted_steps",
    "completed_steps", "unknown_dispatch_steps", "unexecuted_steps", "image_bytes", "elapsed_ms"};
// Looked up inside `driver_timing` first and then inside `timing`, not at the document's top
// level.
constexpr std::array<std::string_view, 10> kTimings = {"capture_wait_ms", "accessibility_ms", "projection_ms",
                                                       "encode_ms",       "capture_reopens",  "semantic_retries",
                                                       "model_images",    "windows_ms",       "steps_ms",
                                                       "observe_ms"};

// A non-negative integer written without fraction or exponent.
bool is_count(const json::Value* value) {
  // Accepting null lets callers pass the result of `if_contains` directly. The value 5 passes in
  // either integer form, while -1, 5.0 and "5" do not.
  if (value == nullptr) return false;
  return value->is_uint64() || (value->is_int64() && value->as_int64() >= 0);
}

// Returns a pointer into the caller's object, valid only while that object lives unchanged; a
// missing member and one of another type both give null.
const json::Object* object_at(const json::Object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  return value != nullptr && value->is_object() ? &value->as_object() : nullptr;
}

// The value at the path of member names, or null when a step is missing or not an object.
json::Value copied(const json::Object& object, std::initializer_list<std::string_view> path) {
  const json::Object* at = &object;
  std::size_t i = 0;
  for (const auto name : path) {
    const auto* value = at->if_contains(name);
    if (value == nullptr) return nullptr;
    // The last name returns its value whatever the type, and only the steps before it must be
    // objects. For {"semantic_page", "next_offset"}, the first pass makes i 1 and descends, the
    // second makes it 2 and returns. A stored null looks the same as a missing member.
    if (++i == path.size()) return *value;
    if (!value->is_object()) return nullptr;
    at = &value->as_object();
  }
  return nullptr;
}

const json::String* text_at(const json::Object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// Accepts only lowercase ASCII letters, digits and underscores, so "invalid_arguments" passes
// while "Not found" and an empty string fail. This keeps free text out of the `code` member.
bool is_code(const json::String& code) {
  if (code.empty() || code.size() > kMaxCodeChars) return false;
  for (const char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

json::Array argument_violations(const json::Array& violations) {
  json::Array out;
  for (std::size_t i = 0; i < violations.size() && i < kViolationsLooked; ++i) {
    if (!violations[i].is_object()) continue;
    const auto& v = violations[i].as_object();
    const auto* path = text_at(v, "path");
    const auto* rule = text_at(v, "rule");
    // An overlong text drops the whole entry instead of being cut, so a path or rule that does
    // appear is complete.
    if (path == nullptr || rule == nullptr || path->size() > kMaxViolationTextBytes ||
        rule->size() > kMaxViolationTextBytes) {
      continue;
    }
    json::Object entry;
    entry["path"] = *path;
    entry["rule"] = *rule;
    entry["required_property"] = copied(v, {"expected", "required_property"});
    entry["unexpected_properties"] = copied(v, {"expected", "unexpected_properties"});
    out.emplace_back(std::move(entry));
  }
  return out;
}

// Gives nothing unless at least one step has a string `status`. Once one does, each step gets an
// entry, so positions match the input: [{"status": "ok"}, 7] yields two entries, the second all
// null.
std::optional<json::Array> batch_steps(const json::Array& steps) {
  bool any_status = false;
  for (const auto& step : steps) {
    if (step.is_object() && text_at(step.as_object(), "status") != nullptr) any_status = true;
  }
  if (!any_status) return std::nullopt;
  json::Array out;
  for (const auto& step : steps) {
    json::Object entry;
    for (const auto name : {"kind", "status", "reason", "perform_ms", "settle_ms"}) {
      entry[name] = step.is_object() ? copied(step.as_object(), {name}) : json::Value();
    }
    out.emplace_back(std::move(entry));
  }
  return out;
}

json::Value count_or_null(const json::Object& object, std::string_view outer, std::string_view name) {
  const auto value = copied(object, {outer, name});
  return is_count(&value) ? value : json::Value();
}

// Reads from the nested `observation` object when there is one, otherwise from the document
// itself, so both layouts give the same members. `source_id` is the exception and is always looked
// up from the document.
json::Object observation(const json::Object& document) {
  const json::Object* own = object_at(document, "observation");
  const json::Object& source = own != nullptr ? *own : document;
  json::Object out;
  out["id"] = copied(source, {"observation_id"});
  out["source_id"] = copied(document, {"evidence", "source", "observation_id"});
  out["projection"] = copied(source, {"projection", "kind"});
  out["session_generation"] = copied(source, {"session_generation"});
  out["document_id"] = copied(source, {"document_id"});
  out["next_element_offset"] = copied(source, {"next_element_offset"});
  out["next_semantic_offset"] = copied(source, {"semantic_page", "next_offset"});
  const auto page_cursor = copied(source, {"semantic_page", "next_tree_cursor"});
  const auto search_cursor = copied(source, {"semantic_search", "next_tree_cursor"});
  // Only the presence of a string cursor is reported; the cursor text itself is not copied out.
  out["has_next_tree_page"] = page_cursor.is_string() || search_cursor.is_string();
  out["semantic_search_pages"] = count_or_null(source, "semantic_search", "pages_scanned");
  out["semantic_search_matches"] = count_or_null(source, "semantic_search", "matches_on_page");
  return out;
}

// Unlike `batch_steps`, this skips steps lacking any of the three counts, so an entry's place in
// the list says nothing about its step. If step 1 has no `driver_dispatch_us`, the output holds
// indexes 0 and 2, and `index` is what ties them back.
std::optional<json::Array> step_timing(const json::Array& steps) {
  json::Array out;
  for (const auto& step : steps) {
    if (!step.is_object()) continue;
    const auto& s = step.as_object();
    const auto* index = s.if_contains("index");
    const auto* admission = s.if_contains("step_admission_us");
    const auto* dispatch = s.if_contains("driver_dispatch_us");
    if (!is_count(index) || !is_count(admission) || !is_count(dispatch)) continue;
    json::Object entry;
    entry["index"] = *index;
    entry["step_admission_us"] = *admission;
    entry["driver_dispatch_us"] = *dispatch;
    entry["action_kind"] = copied(s, {"action_kind"});
    entry["semantic_operation"] = copied(s, {"semantic_operation"});
    entry["outcome"] = copied(s, {"outcome"});
    const auto verified = copied(s, {"result", "verified"});
    entry["verified"] = verified.is_bool() ? verified : json::Value();
    out.emplace_back(std::move(entry));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

bool has_diagnostics(std::string_view tool) {
  return tool == "desktop_action" || tool == "browser_action" || tool == "desktop_observe" ||
         tool == "browser_observe";
}

// Builds the result from independent parts, so a malformed member costs only its own entry. It
// does not check the tool name; `has_diagnostics` answers that separately.
std::optional<json::Object> tool_diagnostics(const json::Object& document) {
  json::Object out;
  const auto* code = text_at(document, "code");
  if (code != nullptr && is_code(*code)) out["code"] = *code;
  // The problem text is copied for these two codes only, and one over the byte limit is left out
  // rather than shortened.
  if (code != nullptr && (*code == "invalid_desktop_action" || *code == "invalid_browser_action")) {
    const auto problem = copied(document, {"evidence", "problem"});
    if (problem.is_string() && problem.as_string().size() <= kMaxProblemBytes) out["problem"] = problem;
  }
  if (code != nullptr && *code == "invalid_arguments") {
    const auto* violations = document.if_contains("violations");
    if (violations != nullptr && violations->is_array()) {
      out["argument_violations"] = argument_violations(violations->as_array());
    }
  }
  // Measures the document serialized again here, in bytes, which can differ from the length of the
  // text it was parsed from.
  out["result_bytes"] = json::to_string(json::Value(document)).size();
  const auto* steps = document.if_contains("steps");
  const json::Array* step_list = steps != nullptr && steps->is_array() ? &steps->as_array() : nullptr;
  if (step_list != nullptr) {
    if (auto batch = batch_steps(*step_list)) out["batch_steps"] = std::move(*batch);
  }
  for (const auto name : kCounters) {
    if (const auto* value = document.if_contains(name); is_count(value)) out[name] = *value;
  }
  // Set unconditionally: a document with no observation data still gets this object, with null
  // members and `has_next_tree_page` false.
  out["observation"] = observation(document);
  if (const auto* stop = object_at(document, "stop")) {
    // The `stop` object is copied whole. `stop_reason` sits beside it in the document, not within
    // it, and is considered only when `stop` is an object.
    out["stop"] = *stop;
    const auto* reason = text_at(document, "stop_reason");
    if (reason != nullptr && reason->size() <= kMaxStopReasonBytes) out["stop_reason"] = *reason;
  }
  for (const auto name : kTimings) {
    auto value = count_or_null(document, "driver_timing", name);
    // The fallback applies when `driver_timing` has no usable count. Zero is a count, so 0 there
    // wins over 12 in `timing`, whereas -1 or a string there gives way to the 12.
    if (value.is_null()) value = count_or_null(document, "timing", name);
    if (!value.is_null()) out[name] = std::move(value);
  }
  if (step_list != nullptr) {
    if (auto timing = step_timing(*step_list)) out["step_timing"] = std::move(*timing);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace kovra::runtime::journal
