// Observation references and the model's view.

#include "kovra/tools_computer/observation.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "kovra/tools_common/device_error.hpp"
#include "kovra/tools_common/process.hpp"
#include "kovra/tools_common/sequence.hpp"

namespace kovra::tools_computer::observation {
namespace {

const json::Value kNull = nullptr;

const json::Value& member_or_null(const json::Object& object, std::string_view name) {
  const auto* v = object.if_contains(name);
  return v ? *v : kNull;
}

std::string identity_key(const json::Value& generation, std::string_view kind, const json::Object& element,
                         bool node) {
  json::Array identity{generation,
                       json::Value(std::string(kind)),
                       member_or_null(element, "application"),
                       member_or_null(element, "window"),
                       member_or_null(element, "window_lifetime"),
                       node ? member_or_null(element, "node") : kNull};
  return json::to_string(identity);
}

json::Object unverified_geometry() {
  return json::Object{{"verified", false}, {"reason", "global_coordinate_mapping_unavailable"}};
}

json::Object model_projection(std::size_t observed, std::size_t published) {
  return json::Object{{"policy", "named_focus_or_semantic_target"},
                      {"observed_nodes", observed},
                      {"published_nodes", published},
                      {"omitted_uninformative_nodes", observed - published},
                      {"source_data_normalized", false}};
}

bool is_true(const json::Object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v && v->is_bool() && v->get_bool();
}

bool non_empty_string(const json::Object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v && v->is_string() && !v->get_string().empty();
}

}  // namespace

json::Object& accessibility_of(json::Object& observation) {
  json::Value& a = observation["accessibility"];
  if (!a.is_object()) a = json::Object{};
  return a.get_object();
}

const json::Value* collection(const json::Object& observation, std::string_view name) {
  const auto* a = observation.if_contains("accessibility");
  if (a == nullptr || !a->is_object()) return nullptr;
  return a->get_object().if_contains(name);
}

json::Object base_capabilities() {
  const auto computer = tools_common::sequence::limits(tools_common::sequence::Kind::computer);
  const auto browser = tools_common::sequence::limits(tools_common::sequence::Kind::browser);
  return json::Object{
      {"observation_references", 1},
      {"exact_target_text", json::Object{{"supported", true},
                                         {"editable_targets", true},
                                         {"focused_multiline_document", false},
                                         {"requires_verified_full_display_grant", false}}},
      {"coordinate_window_geometry", false},
      {"sequence_limits", json::Object{{"computer", computer.max_actions},
                                       {"browser", browser.max_actions},
                                       {"deadline_seconds", computer.deadline_seconds}}}};
}

void References::annotate(json::Object& observation) {
  const json::Value generation = member_or_null(observation, "session_generation");
  if (generation == generation_) {
    if (sequence_ != std::numeric_limits<std::uint64_t>::max()) ++sequence_;
  } else {
    table_.clear();
    generation_ = generation;
    sequence_ = 1;
  }
  json::Object& accessibility = accessibility_of(observation);
  const struct {
    const char* collection;
    const char* member;
    const char* kind;
    const char* prefix;
  } kinds[] = {{"active_windows", "window_ref", "window", "w-"}, {"nodes", "target_ref", "target", "t-"}};
  for (const auto& k : kinds) {
    json::Value& items = accessibility[k.collection];
    if (!items.is_array()) continue;
    for (auto& item : items.get_array()) {
      if (!item.is_object()) continue;
      auto& element = item.get_object();
      const std::string key = identity_key(generation_, k.kind, element, k.kind[0] == 't');
      auto found = table_.find(key);
      std::string reference = found != table_.end() ? found->second.reference : k.prefix + tools_common::id();
      element[k.member] = reference;
      table_[key] = Entry{std::move(reference), sequence_};
      element["geometry"] = unverified_geometry();
    }
  }
  evict();
  const json::Value windows = accessibility["active_windows"];
  json::Value& nodes = accessibility["nodes"];
  if (windows.is_array() && !windows.get_array().empty() && nodes.is_array()) {
    for (auto& node : nodes.get_array()) {
      if (!node.is_object()) continue;
      auto& n = node.get_object();
      for (const auto& window : windows.get_array()) {
        if (!window.is_object()) continue;
        const auto& w = window.get_object();
        if (member_or_null(w, "application") != member_or_null(n, "application") ||
            member_or_null(w, "window") != member_or_null(n, "window")) {
          continue;
        }
        n["window_ref"] = member_or_null(w, "window_ref");
        break;
      }
    }
  }
  observation["capabilities"] = base_capabilities();
}

void References::evict() {
  if (table_.size() <= kMaxReferences) return;
  std::vector<std::pair<std::uint64_t, std::string>> order;
  order.reserve(table_.size());
  for (const auto& [key, entry] : table_) order.emplace_back(entry.last_seen, key);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t excess = table_.size() - kMaxReferences;
  for (std::size_t i = 0; i < excess; ++i) table_.erase(order[i].second);
}

bool informative_node(const json::Value& node) {
  if (!node.is_object()) return true;
  const auto& n = node.get_object();
  if (is_true(n, "focused") || non_empty_string(n, "name") || non_empty_string(n, "text")) return true;
  if (is_true(n, "exact_text_readable") && n.if_contains("exact_text_sources") &&
      n.at("exact_text_sources").is_array()) {
    return true;
  }
  if (is_true(n, "semantic_focus")) return true;
  if (const auto* a = n.if_contains("semantic_actions"); a && a->is_array() && !a->get_array().empty()) return true;
  if (const auto* v = n.if_contains("semantic_value"); v && v->is_object()) return true;
  if (const auto* s = n.if_contains("semantic_selection"); s && s->is_object()) return true;
  if (is_true(n, "editable")) return false;
  const auto* role = n.if_contains("role");
  if (role == nullptr || !role->is_string()) return true;
  if (*role == "grouping" || *role == "filler" || *role == "panel") {
    const auto* text = n.if_contains("text_interface");
    return text == nullptr || !text->is_bool() || text->get_bool();
  }
  return true;
}

json::Object public_view(json::Object observation) {
  json::Object& accessibility = accessibility_of(observation);
  json::Value& nodes = accessibility["nodes"];
  if (nodes.is_array()) {
    const std::size_t observed = nodes.get_array().size();
    json::Array kept;
    for (auto& node : nodes.get_array()) {
      if (informative_node(node)) kept.push_back(std::move(node));
    }
    const std::size_t published = kept.size();
    nodes = std::move(kept);
    accessibility["model_projection"] = model_projection(observed, published);
  }
  for (const char* name : {"active_windows", "nodes"}) {
    json::Value& items = accessibility[name];
    if (!items.is_array()) continue;
    for (auto& item : items.get_array()) {
      if (!item.is_object()) continue;
      auto& o = item.get_object();
      // Boost.JSON's erase moves the last member into the gap, which is the order the model sees.
      for (const char* hidden :
           {"application", "window", "node", "window_lifetime", "screen_bounds", "selection_parent_node"}) {
        o.erase(hidden);
      }
      if (name[0] != 'n') continue;
      if (const auto* g = o.if_contains("geometry");
          g && g->is_object() && g->get_object().if_contains("verified") &&
          g->get_object().at("verified") == json::Value(false)) {
        o.erase("geometry");
      }
    }
  }
  return observation;
}

Error failure(std::string_view code, std::string_view reason) {
  return tools_common::device_error::ObservationRejected{std::string(code), std::string(reason)}.error();
}

Result<std::string> foreground_ref(const json::Object& observation) {
  const Error missing = failure("semantic_search_scope_unavailable", "No unique foreground window is verified");
  const auto* windows = collection(observation, "active_windows");
  if (windows == nullptr || !windows->is_array()) return missing;
  const json::Object* found = nullptr;
  for (const auto& w : windows->get_array()) {
    if (!w.is_object() || !is_true(w.get_object(), "active")) continue;
    if (found != nullptr) return missing;
    found = &w.get_object();
  }
  if (found == nullptr) return missing;
  const auto* ref = found->if_contains("window_ref");
  if (ref == nullptr || !ref->is_string()) return missing;
  return std::string(ref->get_string());
}

}  // namespace kovra::tools_computer::observation
