// The core declaration and the action source: readers, writer, schema definitions, and the
// resolution of a native entry for a platform.

#include "kovra/studio_contract/core.hpp"

#include <array>

#include "record_io.hpp"
#include "schema_parts.hpp"

namespace kovra::studio_contract {
namespace {

// Each name sits at the numeric value of its enum constant, because core_kind_name indexes the
// table with the cast value. Reordering the names without the enum would write the wrong kind.
constexpr std::array<std::string_view, 2> kCoreKindNames = {"native", "worker"};
constexpr std::array<std::string_view, 1> kProtocolNames = {"mcp-stdio"};
constexpr std::array<std::string_view, 1> kActionSourceNames = {"core"};
// The positions here are the indexes that the switch in read_core handles, and the bit positions
// of the mask in kCoreShape.
constexpr std::array<std::string_view, 4> kCoreMembers = {"kind", "entry", "source", "protocol"};
// The mask marks the required members by position: bits 0, 1 and 3 are kind, entry and protocol,
// while the clear bit 2 leaves source optional. It must agree with the required list in
// StudioCore::json_schema.
constexpr reader::Shape kCoreShape{"struct Core", kCoreMembers, 0b1011};

// The two entry forms: a platform template folder with one file after it, or a script path.
constexpr std::string_view kEntryPattern =
    "^(([A-Za-z0-9_@-][A-Za-z0-9._@-]{0,127}/){0,14}\\{os\\}-\\{arch\\}/[A-Za-z0-9_@-][A-Za-z0-9._@-]{0,127}"
    "|[A-Za-z0-9_@-][A-Za-z0-9._@-]{0,127}(/[A-Za-z0-9_@-][A-Za-z0-9._@-]{0,127}){0,15}\\.js)$";

}  // namespace

std::string_view core_kind_name(StudioCoreKind kind) { return kCoreKindNames[static_cast<std::size_t>(kind)]; }
std::string_view core_protocol_name(StudioCoreProtocol protocol) {
  return kProtocolNames[static_cast<std::size_t>(protocol)];
}
std::string_view action_source_name(StudioActionSource source) {
  return kActionSourceNames[static_cast<std::size_t>(source)];
}

// The key is fixed when the program is built, and a target with neither branch stops the build
// instead of getting a wrong key at run time.
std::string_view current_platform_key() {
#if defined(__linux__) && defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-aarch64";
#else
#error "no Studio platform key for this build target"
#endif
}

// A worker's script path is the same everywhere, so it is returned as declared. In a native entry
// the platform key replaces the template: an entry made of bin/, the template and /core becomes
// bin/windows-x86_64/core.exe for the key windows-x86_64.
std::string StudioCore::entry_for(std::string_view platform_key) const {
  if (kind == StudioCoreKind::worker) return entry;
  std::string out;
  std::string_view rest = entry;
  // The search goes on behind each match, so text that was just inserted is not scanned again.
  for (auto at = rest.find(kPlatformTemplate); at != std::string_view::npos; at = rest.find(kPlatformTemplate)) {
    out += rest.substr(0, at);
    out += platform_key;
    rest.remove_prefix(at + kPlatformTemplate.size());
  }
  out += rest;
  if (platform_key.starts_with("windows-")) out += ".exe";
  return out;
}

bool read_core(const json::Node& n, StudioCore& out, reader::Context& c) {
  return reader::read_record(n, kCoreShape, out, c,
                             [](StudioCore& r, std::size_t index, const json::Node& v, reader::Context& ctx) {
                               switch (index) {
                                 case 0: return reader::read_enum(v, r.kind, kCoreKindNames, ctx);
                                 case 1: return reader::read_string(v, r.entry, ctx);
                                 case 2: return reader::read_nullable(v, r.source, ctx, reader::read_string);
                                 // Takes index 3, protocol. A member added to kCoreMembers needs
                                 // its own case, or it would be read as the protocol.
                                 default: return reader::read_enum(v, r.protocol, kProtocolNames, ctx);
                               }
                             });
}

bool read_action_source(const json::Node& n, StudioActionSource& out, reader::Context& c) {
  return reader::read_enum(n, out, kActionSourceNames, c);
}

void write_core(json::Writer& w, const StudioCore& v) {
  w.raw('{');
  w.key("kind");
  w.string(core_kind_name(v.kind));
  w.raw(',');
  w.key("entry");
  w.string(v.entry);
  // An unset source is left out, not written as null. Its comma is inside the branch, so the
  // separators stay right both ways.
  if (v.source) {
    w.raw(',');
    w.key("source");
    w.string(*v.source);
  }
  w.raw(',');
  w.key("protocol");
  w.string(core_protocol_name(v.protocol));
  w.raw('}');
}

Result<StudioCore> StudioCore::from_value(const json::Value& value) {
  return reader::from_value<StudioCore, read_core>(value);
}
Result<StudioCore> StudioCore::from_json_text(std::string_view text) {
  return reader::from_text<StudioCore, read_core>(text);
}
void StudioCore::write_json(std::string& out) const { write_into(out, write_core, *this); }

// These names are a second copy of the ones in kCoreKindNames. A new kind has to go into both, or
// the reader and the schema disagree.
json::Value core_kind_schema() { return schema::string_enum({"native", "worker"}); }
json::Value core_protocol_schema() { return schema::string_enum({"mcp-stdio"}); }
json::Value action_source_schema() { return schema::string_enum({"core"}); }

json::Value StudioCore::json_schema() {
  json::Object entry = schema::string_type().as_object();
  // The pattern bounds only the segments: a script path could still reach 2066 characters, from 16
  // segments of 128, 15 slashes and the .js ending. This keyword caps the whole entry.
  entry["maxLength"] = 1024;
  entry["pattern"] = kEntryPattern;
  json::Object source = schema::nullable_type("string").as_object();
  source["description"] = "Worker only: the TypeScript the Studio builder bundles into `entry`.";
  // JSON Schema applies a pattern to strings only, so a null source still passes.
  source["pattern"] = schema::kPackagePath;
  json::Object properties;
  properties["kind"] = schema::ref("StudioCoreKind");
  properties["entry"] = std::move(entry);
  properties["source"] = std::move(source);
  properties["protocol"] = schema::ref("StudioCoreProtocol");
  return schema::described(
      schema::object_schema(std::move(properties), {"kind", "entry", "protocol"}),
      "The Studio core: a process that speaks MCP over stdio in the operating\n"
      "system's sandbox. A native core is the package's own executable for this\n"
      "computer; it runs once the person trusts the package or in developer\n"
      "mode. A worker core is TypeScript bundled to JavaScript, run by Desktop's\n"
      "own `kovra-studio-worker` with nothing but the Studio SDK.");
}

}  // namespace kovra::studio_contract
