// The main surface: its reader, writer and schema definitions.

#include "kovra/studio_contract/surfaces.hpp"

#include <array>

#include "record_io.hpp"
#include "schema_parts.hpp"

namespace kovra::studio_contract {
namespace {

// Turns the surface records into JSON and back, and builds the schemas that describe them. Reading
// descends from read_surfaces through read_surface to read_mode, handing one reader::Context down;
// writing follows the same nesting. The from_value, from_json_text and write_json members bind
// those functions to the shared helpers. This name table serves reading and writing alike, and
// surface_mode_name indexes it by the enum's number, so its order must match the order of
// SurfaceMode.
constexpr std::array<std::string_view, 3> kModeNames = {"panel", "window", "detached"};
constexpr std::array<std::string_view, 1> kSurfacesMembers = {"main"};
// The position of a name here is the index that read_surface's callback branches on: 0 is entry, 1
// is modes, 2 is default. Reordering the names without changing the callback would put values into
// the wrong fields.
constexpr std::array<std::string_view, 3> kSurfaceMembers = {"entry", "modes", "default"};
constexpr reader::Shape kSurfacesShape{"struct Surfaces", kSurfacesMembers, 0b1};
// The mask has one bit per listed name, three here and one in kSurfacesShape, so it has to be
// revisited whenever a name is added or removed.
constexpr reader::Shape kSurfaceShape{"struct Surface", kSurfaceMembers, 0b111};

bool read_mode(const json::Node& n, SurfaceMode& out, reader::Context& c) {
  return reader::read_enum(n, out, kModeNames, c);
}

}  // namespace

// The lookup is not range-checked, so the enum's number must be 0 to 2; number 1 gives "window".
std::string_view surface_mode_name(SurfaceMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }

bool read_surface(const json::Node& n, Surface& out, reader::Context& c) {
  return reader::read_record(n, kSurfaceShape, out, c,
                             [](Surface& r, std::size_t index, const json::Node& v, reader::Context& ctx) {
                               if (index == 0) return reader::read_string(v, r.entry, ctx);
                               if (index == 1) return reader::read_list(v, r.modes, ctx, read_mode);
                               // Index 2 is what remains. The mode is read by itself and not
                               // compared with r.modes here.
                               return read_mode(v, r.default_mode, ctx);
                             });
}

bool read_surfaces(const json::Node& n, Surfaces& out, reader::Context& c) {
  return reader::read_record(n, kSurfacesShape, out, c,
                             [](Surfaces& r, std::size_t, const json::Node& v, reader::Context& ctx) {
                               // The index is ignored because kSurfacesMembers has a single name;
                               // a second member would need a branch on it, as in read_surface.
                               return read_surface(v, r.main, ctx);
                             });
}

void write_surface(json::Writer& w, const Surface& v) {
  w.raw('{');
  w.key("entry");
  w.string(v.entry);
  w.raw(',');
  w.key("modes");
  w.raw('[');
  for (std::size_t i = 0; i < v.modes.size(); ++i) {
    // The comma goes before each item except the first, so an empty list comes out as [] and two
    // modes get one comma between them.
    if (i != 0) w.raw(',');
    w.string(surface_mode_name(v.modes[i]));
  }
  w.raw(']');
  w.raw(',');
  w.key("default");
  w.string(surface_mode_name(v.default_mode));
  w.raw('}');
}

void write_surfaces(json::Writer& w, const Surfaces& v) {
  w.raw('{');
  w.key("main");
  write_surface(w, v.main);
  w.raw('}');
}

Result<Surface> Surface::from_value(const json::Value& value) {
  return reader::from_value<Surface, read_surface>(value);
}
Result<Surface> Surface::from_json_text(std::string_view text) {
  return reader::from_text<Surface, read_surface>(text);
}
void Surface::write_json(std::string& out) const { write_into(out, write_surface, *this); }

Result<Surfaces> Surfaces::from_value(const json::Value& value) {
  return reader::from_value<Surfaces, read_surfaces>(value);
}
Result<Surfaces> Surfaces::from_json_text(std::string_view text) {
  return reader::from_text<Surfaces, read_surfaces>(text);
}
void Surfaces::write_json(std::string& out) const { write_into(out, write_surfaces, *this); }

json::Value surface_mode_schema() {
  // These names repeat kModeNames and must change with it, or the schema and read_mode would
  // accept different modes.
  return schema::described(schema::string_enum({"panel", "window", "detached"}),
                           "Where a surface is shown: beside the conversation, in the main content\n"
                           "area, or in its own window.");
}

json::Value Surface::json_schema() {
  json::Object entry = schema::string_type().as_object();
  entry["pattern"] = schema::kPackagePath;
  entry["description"] = "The HTML page that starts the interface.";
  json::Object modes;
  modes["type"] = "array";
  // The item type is referenced by name rather than inlined, so the same name must be used where
  // the mode schema is defined.
  modes["items"] = schema::ref("StudioSurfaceMode");
  modes["minItems"] = 1;
  // Three is the number of mode names: with uniqueItems a longer list could not be valid anyway. A
  // fourth mode would need this bound raised too.
  modes["maxItems"] = 3;
  modes["uniqueItems"] = true;
  json::Object properties;
  properties["entry"] = std::move(entry);
  properties["modes"] = std::move(modes);
  properties["default"] = schema::described(schema::ref("StudioSurfaceMode"), "One of `modes`.");
  return schema::described(schema::object_schema(std::move(properties), {"entry", "modes", "default"}),
                           "A user interface of the Studio and where it may be shown.");
}

json::Value Surfaces::json_schema() {
  json::Object properties;
  properties["main"] = schema::ref("StudioSurface");
  return schema::object_schema(std::move(properties), {"main"});
}

}  // namespace kovra::studio_contract
