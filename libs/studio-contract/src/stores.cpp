// Store declarations: reader, writer and schema definitions.

#include "kovra/studio_contract/stores.hpp"

#include <array>

#include "record_io.hpp"
#include "schema_parts.hpp"

namespace kovra::studio_contract {
namespace {

// Converts a store record between JSON and StudioStore and describes it as a JSON schema. Both
// entry points, for parsed values and for text, run read_store, which leaves the walk over the
// object to the shared reader and handles one member per call by its index. One table of kind
// names serves reading and writing, but the writer and the schema functions spell out names of
// their own, so a change to a name must be made in each.
constexpr std::array<std::string_view, 2> kStoreKindNames = {"sqlite", "folder"};
constexpr std::array<std::string_view, 3> kStoreMembers = {"key", "kind", "migrations"};
// Bits 0 and 1 require key and kind; bit 2 is clear, so migrations may be left out. The order of
// kStoreMembers fixes both these bits and the indexes read_store tests.
constexpr reader::Shape kStoreShape{"struct StoreDecl", kStoreMembers, 0b011};

}  // namespace

// Indexes by the enumerator's number, and read_enum casts an index back, so the names must keep
// the enumerators' order.
std::string_view store_kind_name(StudioStoreKind kind) { return kStoreKindNames[static_cast<std::size_t>(kind)]; }

bool read_store(const json::Node& n, StudioStore& out, reader::Context& c) {
  return reader::read_record(n, kStoreShape, out, c,
                             [](StudioStore& r, std::size_t index, const json::Node& v, reader::Context& ctx) {
                               if (index == 0) return reader::read_string(v, r.key, ctx);
                               if (index == 1) return reader::read_enum(v, r.kind, kStoreKindNames, ctx);
                               // An explicit null reads the same as a missing member, and
                               // write_store then leaves the member out.
                               return reader::read_nullable(v, r.migrations, ctx, reader::read_string);
                             });
}

void write_store(json::Writer& w, const StudioStore& v) {
  w.raw('{');
  w.key("key");
  w.string(v.key);
  w.raw(',');
  w.key("kind");
  w.string(store_kind_name(v.kind));
  if (v.migrations) {
    w.raw(',');
    w.key("migrations");
    w.string(*v.migrations);
  }
  w.raw('}');
}

Result<StudioStore> StudioStore::from_value(const json::Value& value) {
  return reader::from_value<StudioStore, read_store>(value);
}
Result<StudioStore> StudioStore::from_json_text(std::string_view text) {
  return reader::from_text<StudioStore, read_store>(text);
}
void StudioStore::write_json(std::string& out) const { write_into(out, write_store, *this); }

json::Value store_kind_schema() {
  return schema::described(schema::string_enum({"sqlite", "folder"}),
                           "`sqlite`: one SQLite file only the core writes. `folder`: a folder of files.");
}

json::Value StudioStore::json_schema() {
  json::Object key = schema::string_type().as_object();
  key["pattern"] = schema::kKey;
  json::Object migrations = schema::nullable_type("string").as_object();
  migrations["description"] =
      "SQLite only: the package folder of numbered `.sql` migrations\n"
      "(`0001_name.sql`, `0002_name.sql`, …), run in order by Desktop.";
  migrations["pattern"] = schema::kPackagePath;
  json::Object properties;
  properties["key"] = std::move(key);
  properties["kind"] = schema::ref("StudioStoreKind");
  properties["migrations"] = std::move(migrations);
  return schema::described(schema::object_schema(std::move(properties), {"key", "kind"}), "One store of the Studio.");
}

}  // namespace kovra::studio_contract
