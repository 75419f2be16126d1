#pragma once
// GIO's D-Bus client, opened on first use, for the few calls this layer makes to the session bus
// and the accessibility bus from processes that otherwise map none of GIO: owned references,
// and synchronous calls bounded by a time-out whose failures read as no reply.

#include <memory>
#include <string>

namespace kovra::platform::gio {

// The entry points, with their C signatures (GVariant and GDBusConnection as opaque pointers).
struct Functions {
  void* (*bus_get_sync)(int bus_type, void* cancellable, void** error) = nullptr;
  void* (*connection_for_address)(const char* address, int flags, void* observer, void* cancellable,
                                  void** error) = nullptr;
  void* (*call_sync)(void* connection, const char* bus_name, const char* object_path, const char* interface_name,
                     const char* method_name, void* parameters, const void* reply_type, int flags, int timeout_msec,
                     void* cancellable, void** error) = nullptr;
  const void* (*variant_type)(const char* type) = nullptr;
  void* (*variant_new)(const char* format, ...) = nullptr;
  void (*variant_get)(void* value, const char* format, ...) = nullptr;
  int (*iter_next)(void* iter, const char* format, ...) = nullptr;
  void (*iter_free)(void* iter) = nullptr;
  int (*close_sync)(void* connection, void* cancellable, void** error) = nullptr;
  void (*object_unref)(void* object) = nullptr;
  void (*variant_unref)(void* value) = nullptr;
  void (*error_free)(void* error) = nullptr;
};

// None when GIO or one of the entry points is missing.
const Functions* functions();

struct ObjectRelease {
  void operator()(void* object) const;
};
struct VariantRelease {
  void operator()(void* value) const;
};
// A connection of this process's own, closed before it is released.
struct ConnectionClose {
  void operator()(void* connection) const;
};
using Object = std::unique_ptr<void, ObjectRelease>;
using Variant = std::unique_ptr<void, VariantRelease>;
using Connection = std::unique_ptr<void, ConnectionClose>;

// The session bus; null when there is none.
Object session_bus(const Functions& f);

// The accessibility bus's address as the session bus's launcher gives it, "(s)"; null when it
// does not answer within `timeout_ms`.
Variant accessibility_bus_address(const Functions& f, void* session, int timeout_ms);

// A connection of its own to the accessibility bus; null when there is none.
Connection accessibility_bus(const Functions& f, int timeout_ms);

// A method call's reply of `reply_type` within `timeout_ms`; null on any failure. `parameters`
// is a floating value the call takes, or null.
Variant call(const Functions& f, void* connection, const std::string& bus, const std::string& path,
             const char* interface_name, const char* method, void* parameters, const char* reply_type, int timeout_ms);

}  // namespace kovra::platform::gio
