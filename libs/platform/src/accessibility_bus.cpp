// The accessibility bus check.

#include "kovra/platform/accessibility_bus.hpp"

#include "kovra/base/lazy_library.hpp"

namespace kovra::platform {
namespace {

// The few GIO and GLib entry points the check calls, with their C signatures.
using BusGetSync = void* (*)(int bus_type, void* cancellable, void** error);
using VariantTypeChecked = const void* (*)(const char* type);
using ConnectionCallSync = void* (*)(void* connection, const char* bus_name, const char* object_path,
                                     const char* interface_name, const char* method_name, void* parameters,
                                     const void* reply_type, int flags, int timeout_msec, void* cancellable,
                                     void** error);
using Unref = void (*)(void*);

constexpr int kSessionBus = 2;  // G_BUS_TYPE_SESSION
constexpr int kCallTimeoutMs = 1000;

LazyLibrary gio("libgio-2.0.so.0");

}  // namespace

bool accessibility_bus_answers() {
  auto bus_get_sync = gio.entry<BusGetSync>("g_bus_get_sync");
  auto variant_type = gio.entry<VariantTypeChecked>("g_variant_type_checked_");
  auto call_sync = gio.entry<ConnectionCallSync>("g_dbus_connection_call_sync");
  auto object_unref = gio.entry<Unref>("g_object_unref");
  auto variant_unref = gio.entry<Unref>("g_variant_unref");
  auto error_free = gio.entry<Unref>("g_error_free");
  if (!bus_get_sync || !variant_type || !call_sync || !object_unref || !variant_unref || !error_free) return false;
  void* error = nullptr;
  void* bus = bus_get_sync(kSessionBus, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) error_free(error);
    return false;
  }
  void* reply = call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                          variant_type("(s)"), 0, kCallTimeoutMs, nullptr, &error);
  object_unref(bus);
  if (reply == nullptr) {
    if (error != nullptr) error_free(error);
    return false;
  }
  variant_unref(reply);
  return true;
}

}  // namespace kovra::platform
