/*
 * Fills the core's bindings from three environment variables, each holding one JSON document. A
 * variable that is absent or malformed counts as empty, while a store that fails to open ends the
 * reading with its error. Stores come before folders, so a folder entry replaces a folder-kind
 * store of the same key.
 */
#include "environment.hpp"

#include <cstdlib>

#include "kovra/base/json.hpp"

namespace kovra::studio_worker {

namespace host = studio_worker_host;

namespace {

// The variable as one JSON document; null when it is absent or not one valid document.
json::Value variable(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return nullptr;
  auto parsed = json::parse(text);
  if (!parsed) return nullptr;
  return std::move(*parsed);
}

// Gives empty text alike for a non-object, a missing member and a member that is not a string.
std::string text_member(const json::Value& value, std::string_view name) {
  const auto* obj = value.if_object();
  if (obj == nullptr) return {};
  const auto* member = obj->if_contains(name);
  if (member == nullptr || !member->is_string()) return {};
  return std::string(member->get_string());
}

bool has_text(const json::Value& value, std::string_view name, std::string_view expected) {
  const auto* obj = value.if_object();
  if (obj == nullptr) return false;
  const auto* member = obj->if_contains(name);
  return member != nullptr && member->is_string() && member->get_string() == expected;
}

// For example, ["a","b"] gives both keys, while ["a",1] gives none.
std::vector<std::string> read_connections() {
  auto value = variable("KOVRA_STUDIO_CONNECTIONS");
  std::vector<std::string> keys;
  const auto* list = value.if_array();
  if (list == nullptr) return keys;
  for (const auto& item : *list) {
    // One element that is not a string makes the whole list count as empty.
    if (!item.is_string()) return {};
    keys.emplace_back(item.get_string());
  }
  return keys;
}

}  // namespace

Result<void> read_bindings(host::CoreBindings& bindings, const host::ActionClock* clock) {
  bindings.connections = read_connections();
  auto stores = variable("KOVRA_STUDIO_STORES");
  if (const auto* members = stores.if_object()) {
    for (const auto& [key, binding] : *members) {
      std::string path = text_member(binding, "path");
      if (has_text(binding, "kind", "sqlite")) {
        // Returning here leaves the earlier entries in `bindings` and the folders variable unread.
        if (auto opened = host::open_store(bindings.stores, key, path, clock); !opened) return opened.error();
      } else if (has_text(binding, "kind", "folder")) {
        // A folder given as a store is always writable; an entry of any other kind is skipped.
        bindings.folders[std::string(key)] = host::FolderBinding{path, true};
      }
    }
  }
  auto folders = variable("KOVRA_STUDIO_FOLDERS");
  if (const auto* members = folders.if_object()) {
    for (const auto& [key, binding] : *members) {
      // Write access needs the exact text "read_write"; a missing or different value gives false,
      // even where a store of that key had set true.
      bindings.folders[std::string(key)] =
          host::FolderBinding{text_member(binding, "path"), has_text(binding, "access", "read_write")};
    }
  }
  return {};
}

}  // namespace kovra::studio_worker
