// Adapting the surface tools to the model's vision.

#include "kovra/tools/capabilities.hpp"

namespace kovra::tools::registry {

namespace {

json::Object* object_at(json::Value& value, std::initializer_list<std::string_view> path) {
  json::Value* at = &value;
  for (auto key : path) {
    if (!at->is_object()) return nullptr;
    at = at->get_object().if_contains(key);
    if (at == nullptr) return nullptr;
  }
  return at->is_object() ? &at->get_object() : nullptr;
}

void adapt_desktop_observe(ToolSpec& spec) {
  if (json::Object* properties = object_at(spec.schema, {"properties"})) {
    properties->insert_or_assign("include", json::Object{{"type", "string"}, {"enum", json::Array{"controls"}}});
    properties->erase("region");  // Boost.JSON moves the last member into its place
  }
  spec.description = std::string(kTextDesktopObserve);
}

void adapt_desktop_action(ToolSpec& spec) {
  if (json::Object* step = object_at(spec.schema, {"properties", "steps", "items", "properties"})) {
    json::Array kinds{"press", "set_text", "select", "toggle", "focus_window", "open", "type", "key", "copy", "paste"};
    step->insert_or_assign("kind", json::Object{{"type", "string"}, {"enum", std::move(kinds)}});
    for (const char* name : {"x", "y", "from", "to", "dx", "dy", "modifiers"}) step->erase(name);
  }
  if (json::Object* properties = object_at(spec.schema, {"properties"})) {
    properties->insert_or_assign(
        "observe", json::Object{{"type", "string"},
                                {"description", "What to look at after the batch: auto (default), none or controls."}});
  }
  spec.description = std::string(kTextDesktopAction);
}

}  // namespace

void adapt_capabilities(std::vector<ToolSpec>& specs, bool supports_vision) {
  for (ToolSpec& spec : specs) {
    if (spec.family == ToolFamily::BrowserObserve) {
      if (json::Object* properties = object_at(spec.schema, {"properties"})) {
        properties->insert_or_assign("screenshot", supports_vision ? json::Object{{"type", "boolean"}}
                                                                   : json::Object{{"const", false}});
      }
      continue;
    }
    if (supports_vision) continue;
    if (spec.family == ToolFamily::DesktopObserve) adapt_desktop_observe(spec);
    if (spec.family == ToolFamily::DesktopAction) adapt_desktop_action(spec);
  }
}

}  // namespace kovra::tools::registry
