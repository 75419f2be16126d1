#pragma once
// The store's own direct hold of its mutex, for the code of the store that runs outside any job:
// the history index's feeder thread and the user-wait guard's release. Tasks use a job.

#include <optional>

#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {

class StoreAccess {
 public:
  static Store::Locked lock(const Store& store) { return store.lock(); }
  static std::optional<Store::Locked> try_lock(const Store& store) { return store.try_lock(); }
  static bool awaited(const Store& store) { return store.holds_waiting() > 0; }
};

}  // namespace kovra::runtime::store
