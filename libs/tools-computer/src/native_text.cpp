// Exact text reads of a control an observation published: the checks that the control was really
// shown in a still valid observation, the read through the capture helper, and the record that
// says how the text relates to the evidence around it.

#include "kovra/capture_wire/protocol.hpp"
#include "kovra/capture_wire/requests.hpp"
#include "kovra/tools_computer/native.hpp"
#include "json_reads.hpp"

namespace kovra::tools_computer {
using reads::count_of;
using reads::text_of;

namespace {

// The node with this reference among the observation's nodes.
const json::Object* node_of(const json::Object& observation, const std::string& target_ref) {
  const auto* nodes = observation::collection(observation, "nodes");
  if (nodes == nullptr || !nodes->is_array()) return nullptr;
  for (const auto& n : nodes->get_array()) {
    if (n.is_object() && text_of(n.get_object(), "target_ref") == target_ref) return &n.get_object();
  }
  return nullptr;
}

bool lists(const json::Object& o, std::string_view name, std::string_view item) {
  const auto* v = o.if_contains(name);
  if (v == nullptr || !v->is_array()) return false;
  for (const auto& e : v->get_array()) {
    if (e.is_string() && e.get_string() == item) return true;
  }
  return false;
}

}  // namespace

Result<json::Object> Native::text_read(const json::Object& request, const std::string& projection) {
  if (projection == "combined") {
    return observation::failure("text_read_projection_unsupported",
                                "Use semantic or auto for an exact macOS text read");
  }
  const auto& read = request.at("read_text").get_object();
  const std::string id = text_of(read, "observation_id").value_or("");
  const auto source = publication(id);
  if (!source || text_of(source->observation, "session_generation") != generation_ || source->display != display_) {
    return observation::failure("text_observation_stale",
                                "Observe the authorized desktop again before reading a target");
  }
  KOVRA_TRY_VOID(check_session());
  const auto target_ref = text_of(read, "target_ref");
  if (!target_ref || !source->targets.contains(*target_ref)) {
    return observation::failure("target_reference_unpublished",
                                "Choose a target_ref provided in the current public observation");
  }
  const auto* node = node_of(source->observation, *target_ref);
  if (node == nullptr) {
    return observation::failure("target_reference_unpublished",
                                "Choose a target_ref provided in the current public observation");
  }
  const std::string kind = text_of(read, "source").value_or("");
  const auto helper_node = text_of(*node, "node");
  if (!helper_node || !lists(*node, "exact_text_sources", kind)) {
    return observation::failure("text_read_unavailable",
                                "Choose a text source advertised by the published accessibility target");
  }
  const capture_wire::TextRequest wire{*helper_node, kind, count_of(read, "offset").value_or(0),
                                       count_of(read, "limit").value_or(4096)};
  KOVRA_TRY(auto reply, session_->exchange(capture_wire::command::read_text, capture_wire::to_payload(wire)));
  const json::Object* answer = reply.is_object() ? &reply.get_object() : nullptr;
  if (auto error = answer ? text_of(*answer, "error") : std::nullopt) {
    return observation::failure("text_read_unavailable", *error);
  }
  const auto* text = answer ? answer->if_contains("text") : nullptr;
  if (text == nullptr || !text->is_object()) {
    return Error::coded("computer_session", "No macOS Accessibility text evidence");
  }
  json::Object record = text->get_object();
  record["target_ref"] = *target_ref;
  record["source_observation_id"] = id;
  record["session_generation"] = source->observation.at("session_generation");
  if (projection == "visual") return visual_text_read(request, std::move(record));
  KOVRA_TRY_VOID(check_session());
  record["consistency"] = "matching_live_reads";
  return json::Object{{"observation_id", id},
                      {"session_generation", record.at("session_generation")},
                      {"projection", json::Object{{"kind", "semantic"}, {"source", "exact_target_read"}}},
                      {"exact_text", std::move(record)},
                      {"image_bytes", 0}};
}

// A read with a fresh screenshot taken after it: the control and its window must be found again
// in the new observation; read and screenshot are two captures.
Result<json::Object> Native::visual_text_read(const json::Object& request, json::Object record) {
  json::Object capture = request;
  capture.erase("read_text");
  // The screenshot carries the accessibility sample the control is looked for in.
  KOVRA_TRY(auto view, screenshot_path(capture, "auto"));
  const auto current = current_observation();
  const std::string target_ref(record.at("target_ref").get_string());
  const auto* node = current ? node_of(*current, target_ref) : nullptr;
  const auto window_ref = node ? text_of(*node, "window_ref") : std::nullopt;
  bool window_found = false;
  if (const auto* windows = current ? observation::collection(*current, "active_windows") : nullptr;
      windows && windows->is_array() && window_ref) {
    for (const auto& w : windows->get_array()) {
      window_found = window_found || (w.is_object() && text_of(w.get_object(), "window_ref") == window_ref);
    }
  }
  if (node == nullptr) {
    return observation::failure("target_reference_unpublished",
                                "Choose a target_ref provided in the current public observation");
  }
  if (!window_found) {
    return observation::failure("text_target_changed", "Target window changed before the fresh screenshot");
  }
  KOVRA_TRY_VOID(check_session());
  record["observation_id"] = view.at("observation_id");
  record["consistency"] = "matching_reads_bracket_source_frame_not_atomic";
  view["exact_text"] = std::move(record);
  return view;
}

}  // namespace kovra::tools_computer
