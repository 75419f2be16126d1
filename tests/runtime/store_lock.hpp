#pragma once
// The tests and benchmarks set up and inspect the state database directly, outside any job: the
// one place besides the store's job runner that takes the store's mutex.

#include <optional>

#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {

struct LockForTests {
  static Store::Locked lock(const Store& store) { return store.lock(); }
  static std::optional<Store::Locked> try_lock(const Store& store) { return store.try_lock(); }
  static int holds_waiting(const Store& store) { return store.holds_waiting(); }
};

// Found by argument-dependent lookup from any test's namespace.
inline Store::Locked lock_for_test(const Store& store) { return LockForTests::lock(store); }
inline std::optional<Store::Locked> try_lock_for_test(const Store& store) { return LockForTests::try_lock(store); }

}  // namespace kovra::runtime::store
