// The manifest record: its reader over both inputs and its compact writer.

#include "kovra/studio_contract/manifest.hpp"

#include <array>

#include "record_io.hpp"

namespace kovra::studio_contract {
namespace {

// The order is binding: a member's position is its case number in read_member and its bit in the
// mask of kManifestShape. Inserting a name in the middle shifts both, so new members are simplest
// to add at the end.
constexpr std::array<std::string_view, 15> kManifestMembers = {
    "contract", "id",     "name",   "description", "version",  "icon",        "surfaces",   "core",
    "actions",  "stores", "skills", "locales",     "settings", "permissions", "connections"};
// contract, id, name, version, surfaces
constexpr reader::Shape kManifestShape{"struct Manifest", kManifestMembers, 0b1010111};

bool read_member(StudioManifest& r, std::size_t index, const json::Node& v, reader::Context& c) {
  switch (index) {
    case 0: return reader::read_u32(v, r.contract, c);
    case 1: return reader::read_string(v, r.id, c);
    case 2: return read_localized_text(v, r.name, c);
    case 3: return reader::read_nullable(v, r.description, c, read_localized_text);
    // description, icon, core and actions go through read_nullable, which takes the reader for the
    // inner value as its last argument.
    case 4: return reader::read_string(v, r.version, c);
    case 5: return reader::read_nullable(v, r.icon, c, reader::read_string);
    case 6: return read_surfaces(v, r.surfaces, c);
    case 7: return reader::read_nullable(v, r.core, c, read_core);
    case 8: return reader::read_nullable(v, r.actions, c, read_action_source);
    case 9: return reader::read_list(v, r.stores, c, read_store);
    case 10: return reader::read_strings(v, r.skills, c);
    case 11: return reader::read_strings(v, r.locales, c);
    case 12: return reader::read_list(v, r.settings, c, read_setting);
    case 13: return read_permissions(v, r.permissions, c);
    // Takes index 14, connections. A sixteenth member needs its own case above, or it would be
    // read as a list of connections.
    default: return reader::read_list(v, r.connections, c, read_connection);
  }
}

void write_texts(json::Writer& w, const std::vector<std::string>& texts) {
  w.raw('[');
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) w.raw(',');
    w.string(texts[i]);
  }
  w.raw(']');
}

// T is deduced from the list and from the writer, so the two must name the same record type, as
// v.stores and write_store do.
template <class T>
void write_records(json::Writer& w, const std::vector<T>& records, void (*write)(json::Writer&, const T&)) {
  w.raw('[');
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0) w.raw(',');
    write(w, records[i]);
  }
  w.raw(']');
}

}  // namespace

bool read_manifest(const json::Node& n, StudioManifest& out, reader::Context& c) {
  return reader::read_record(n, kManifestShape, out, c,
                             [](StudioManifest& r, std::size_t index, const json::Node& v, reader::Context& ctx) {
                               return read_member(r, index, v, ctx);
                             });
}

// Members are written in the order of kManifestMembers. Required ones are written even when empty,
// while the optional ones are left out when they hold nothing.
void write_manifest(json::Writer& w, const StudioManifest& v) {
  w.raw('{');
  w.key("contract");
  w.u64(v.contract);
  // Can start with a comma each time because contract is written before it without a condition.
  auto member = [&](std::string_view name) {
    w.raw(',');
    w.key(name);
  };
  member("id");
  w.string(v.id);
  member("name");
  write_localized_text(w, v.name);
  if (v.description) {
    member("description");
    write_localized_text(w, *v.description);
  }
  member("version");
  w.string(v.version);
  if (v.icon) {
    member("icon");
    w.string(*v.icon);
  }
  member("surfaces");
  write_surfaces(w, v.surfaces);
  if (v.core) {
    member("core");
    write_core(w, *v.core);
  }
  if (v.actions) {
    member("actions");
    w.string(action_source_name(*v.actions));
  }
  // An empty list is dropped, so a manifest that declares an empty stores list comes back out
  // without the member. The same holds for skills, locales, settings and connections.
  if (!v.stores.empty()) {
    member("stores");
    write_records(w, v.stores, write_store);
  }
  if (!v.skills.empty()) {
    member("skills");
    write_texts(w, v.skills);
  }
  if (!v.locales.empty()) {
    member("locales");
    write_texts(w, v.locales);
  }
  if (!v.settings.empty()) {
    member("settings");
    write_records(w, v.settings, write_setting);
  }
  // Whether there is anything to write is decided by the record's own empty().
  if (!v.permissions.empty()) {
    member("permissions");
    write_permissions(w, v.permissions);
  }
  if (!v.connections.empty()) {
    member("connections");
    write_records(w, v.connections, write_connection);
  }
  w.raw('}');
}

// Parsed values and raw text both go through read_manifest, so one set of member rules serves both
// inputs.
Result<StudioManifest> StudioManifest::from_value(const json::Value& value) {
  return reader::from_value<StudioManifest, read_manifest>(value);
}

Result<StudioManifest> StudioManifest::from_json_text(std::string_view text) {
  return reader::from_text<StudioManifest, read_manifest>(text);
}

void StudioManifest::write_json(std::string& out) const { write_into(out, write_manifest, *this); }

}  // namespace kovra::studio_contract
