#pragma once
// What the worker holds from its environment for its whole life: the open stores, the bound
// folders and the declared connection keys; and the host function `keys` that names them.

#include <string>
#include <vector>

#include "kovra/studio_worker_host/folder_access.hpp"
#include "kovra/studio_worker_host/store_access.hpp"

namespace kovra::studio_worker_host {

struct CoreBindings {
  std::vector<std::string> connections;  // in the environment's order
  StoreMap stores;
  FolderMap folders;
};

// The host function `keys`: {"stores":[...],"folders":[...],"connections":[...]}, store and folder
// names in ascending byte order, connections as listed.
std::string keys_call(const CoreBindings& bindings);

}  // namespace kovra::studio_worker_host
