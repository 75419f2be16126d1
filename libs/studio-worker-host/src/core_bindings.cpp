/*
 * Builds the JSON text that lists a core's bindings by name alone: stores and connections in the
 * order their containers give them, folders sorted by name. No folder path goes out.
 */
#include "kovra/studio_worker_host/core_bindings.hpp"

#include <algorithm>

#include "kovra/base/json.hpp"

namespace kovra::studio_worker_host {

std::string keys_call(const CoreBindings& bindings) {
  json::Array stores;
  for (const auto& [name, connection] : bindings.stores) stores.emplace_back(name);
  // Views of the map's own keys, sorted without copying them; `bindings` must stay unchanged until
  // they reach the array.
  std::vector<std::string_view> folder_names;
  folder_names.reserve(bindings.folders.size());
  for (const auto& [name, folder] : bindings.folders) folder_names.push_back(name);
  std::sort(folder_names.begin(), folder_names.end());
  json::Array folders;
  for (const std::string_view name : folder_names) folders.emplace_back(name);
  json::Array connections;
  for (const std::string& key : bindings.connections) connections.emplace_back(key);
  json::Object out;
  out["stores"] = std::move(stores);
  out["folders"] = std::move(folders);
  out["connections"] = std::move(connections);
  return json::to_string(out);
}

}  // namespace kovra::studio_worker_host
