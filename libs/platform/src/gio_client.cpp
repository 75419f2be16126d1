// GIO's D-Bus client, opened on first use.

#include "gio_client.hpp"

#include "kovra/base/lazy_library.hpp"

namespace kovra::platform::gio {
namespace {

// Resolves GIO's C functions at run time and wraps the D-Bus calls made through them in owning
// pointers. functions() fills the table once; callers pass it to session_bus, call and
// accessibility_bus, while the deleters fetch it again themselves. accessibility_bus chains the
// others: session bus, address reply, then a connection of its own. GIO's errors are freed and
// dropped, so a caller sees only a null result.
constexpr int kSessionBus = 2;  // G_BUS_TYPE_SESSION
// G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION
constexpr int kBusClient = 1 | 8;

LazyLibrary gio_library("libgio-2.0.so.0");

template <class F>
void load(F& slot, const char* name) {
  slot = gio_library.entry<F>(name);
}

}  // namespace

// The table is filled on the first call and kept, so a missing entry point is not looked up again
// later. It is all or nothing: a caller checks this one pointer and no single slot.
const Functions* functions() {
  static const Functions loaded = [] {
    Functions f;
    load(f.bus_get_sync, "g_bus_get_sync");
    load(f.connection_for_address, "g_dbus_connection_new_for_address_sync");
    load(f.call_sync, "g_dbus_connection_call_sync");
    load(f.variant_type, "g_variant_type_checked_");
    load(f.variant_new, "g_variant_new");
    load(f.variant_get, "g_variant_get");
    load(f.iter_next, "g_variant_iter_next");
    load(f.iter_free, "g_variant_iter_free");
    load(f.close_sync, "g_dbus_connection_close_sync");
    load(f.object_unref, "g_object_unref");
    load(f.variant_unref, "g_variant_unref");
    load(f.error_free, "g_error_free");
    return f;
  }();
  const Functions& f = loaded;
  const bool complete = f.bus_get_sync && f.connection_for_address && f.call_sync && f.variant_type && f.variant_new &&
                        f.variant_get && f.iter_next && f.iter_free && f.close_sync && f.object_unref &&
                        f.variant_unref && f.error_free;
  return complete ? &loaded : nullptr;
}

void ObjectRelease::operator()(void* object) const {
  if (object != nullptr) functions()->object_unref(object);
}

// Closing comes first because it needs the reference that the unref gives up. session_bus returns
// an Object instead: g_bus_get_sync hands out a connection shared across the process, which must
// not be closed under its other users.
void ConnectionClose::operator()(void* connection) const {
  if (connection == nullptr) return;
  const auto* f = functions();
  void* error = nullptr;
  f->close_sync(connection, nullptr, &error);
  if (error != nullptr) f->error_free(error);
  f->object_unref(connection);
}

void VariantRelease::operator()(void* value) const {
  if (value != nullptr) functions()->variant_unref(value);
}

Object session_bus(const Functions& f) {
  void* error = nullptr;
  Object bus(f.bus_get_sync(kSessionBus, nullptr, &error));
  if (error != nullptr) f.error_free(error);
  return bus;
}

Variant accessibility_bus_address(const Functions& f, void* session, int timeout_ms) {
  return call(f, session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)", timeout_ms);
}

Connection accessibility_bus(const Functions& f, int timeout_ms) {
  auto session = session_bus(f);
  if (!session) return nullptr;
  auto reply = accessibility_bus_address(f, session.get(), timeout_ms);
  if (!reply) return nullptr;
  const char* address = nullptr;
  // "&s" borrows the string from the reply, so `reply` must live until the connection below has
  // been made.
  f.variant_get(reply.get(), "(&s)", &address);
  void* error = nullptr;
  Connection bus(f.connection_for_address(address, kBusClient, nullptr, nullptr, &error));
  if (error != nullptr) f.error_free(error);
  return bus;
}

// A reply of another type than `reply_type` counts as a failure too, so a non-null result can be
// unpacked with the matching format.
Variant call(const Functions& f, void* connection, const std::string& bus, const std::string& path,
             const char* interface_name, const char* method, void* parameters, const char* reply_type,
             int timeout_ms) {
  void* error = nullptr;
  Variant reply(f.call_sync(connection, bus.c_str(), path.c_str(), interface_name, method, parameters,
                            f.variant_type(reply_type), 0, timeout_ms, nullptr, &error));
  if (error != nullptr) f.error_free(error);
  return reply;
}

}  // namespace kovra::platform::gio
