// The accessibility bus check.

#include "kovra/platform/accessibility_bus.hpp"

#include "gio_client.hpp"

namespace kovra::platform {
namespace {

constexpr int kAddressTimeoutMs = 1000;

}  // namespace

bool accessibility_bus_answers() {
  const auto* f = gio::functions();
  if (f == nullptr) return false;
  auto session = gio::session_bus(*f);
  return session && gio::accessibility_bus_address(*f, session.get(), kAddressTimeoutMs);
}

}  // namespace kovra::platform
