// Folder permissions: readers, writers and schema definitions.

#include "kovra/studio_contract/permissions.hpp"

#include <array>

#include "record_io.hpp"
#include "schema_parts.hpp"

namespace kovra::studio_contract {
namespace {

// Turns folder permission records from JSON into structs and back, and builds the JSON schema
// definitions that describe them. Text and value input both end in the same tree readers:
// read_permissions takes the list and hands each element to read_folder. Writing mirrors this,
// with write_permissions calling write_folder for each entry. Member names, their order and which
// are required are stated separately in the shapes, the writers and the schema functions, so a
// change to a record has to be made in all three.
constexpr std::array<std::string_view, 2> kAccessNames = {"read", "read_write"};
constexpr std::array<std::string_view, 1> kPermissionsMembers = {"folders"};
// The position of a name here is the index the callback in read_folder receives, so reordering the
// names means reordering its branches too.
constexpr std::array<std::string_view, 3> kFolderMembers = {"key", "purpose", "access"};
constexpr reader::Shape kPermissionsShape{"struct Permissions", kPermissionsMembers, 0};
// Bit i of the mask marks member i as required: 0b111 demands key, purpose and access, while the 0
// in the shape above lets folders be absent.
constexpr reader::Shape kFolderShape{"struct FolderDecl", kFolderMembers, 0b111};

}  // namespace

std::string_view folder_access_name(StudioFolderAccess access) {
  // The enumerator's numeric value is the array index, so kAccessNames must keep the order in
  // which StudioFolderAccess numbers its values.
  return kAccessNames[static_cast<std::size_t>(access)];
}

bool read_folder(const json::Node& n, StudioFolder& out, reader::Context& c) {
  return reader::read_record(n, kFolderShape, out, c,
                             [](StudioFolder& r, std::size_t index, const json::Node& v, reader::Context& ctx) {
                               if (index == 0) return reader::read_string(v, r.key, ctx);
                               if (index == 1) return read_localized_text(v, r.purpose, ctx);
                               // Index 2, access, is what remains once key and purpose are taken;
                               // a fourth member would need its own test before this line.
                               return reader::read_enum(v, r.access, kAccessNames, ctx);
                             });
}

bool read_permissions(const json::Node& n, StudioPermissions& out, reader::Context& c) {
  return reader::read_record(n, kPermissionsShape, out, c,
                             [](StudioPermissions& r, std::size_t, const json::Node& v, reader::Context& ctx) {
                               // The index is ignored because the shape has a single member; a
                               // second one would have to be told apart here.
                               return reader::read_list(v, r.folders, ctx, read_folder);
                             });
}

void write_folder(json::Writer& w, const StudioFolder& v) {
  w.raw('{');
  w.key("key");
  w.string(v.key);
  w.raw(',');
  w.key("purpose");
  write_localized_text(w, v.purpose);
  w.raw(',');
  w.key("access");
  w.string(folder_access_name(v.access));
  w.raw('}');
}

void write_permissions(json::Writer& w, const StudioPermissions& v) {
  w.raw('{');
  // An empty list is left out entirely, giving {}, which read_permissions accepts because folders
  // is not required.
  if (!v.folders.empty()) {
    w.key("folders");
    w.raw('[');
    for (std::size_t i = 0; i < v.folders.size(); ++i) {
      if (i != 0) w.raw(',');
      write_folder(w, v.folders[i]);
    }
    w.raw(']');
  }
  w.raw('}');
}

Result<StudioFolder> StudioFolder::from_value(const json::Value& value) {
  return reader::from_value<StudioFolder, read_folder>(value);
}
Result<StudioFolder> StudioFolder::from_json_text(std::string_view text) {
  return reader::from_text<StudioFolder, read_folder>(text);
}
void StudioFolder::write_json(std::string& out) const { write_into(out, write_folder, *this); }

Result<StudioPermissions> StudioPermissions::from_value(const json::Value& value) {
  return reader::from_value<StudioPermissions, read_permissions>(value);
}
Result<StudioPermissions> StudioPermissions::from_json_text(std::string_view text) {
  return reader::from_text<StudioPermissions, read_permissions>(text);
}
void StudioPermissions::write_json(std::string& out) const { write_into(out, write_permissions, *this); }

// These literals repeat kAccessNames, so a new access level must be added in both places or schema
// and reader disagree.
json::Value folder_access_schema() { return schema::string_enum({"read", "read_write"}); }

json::Value StudioFolder::json_schema() {
  json::Object key = schema::string_type().as_object();
  key["pattern"] = schema::kKey;
  json::Object properties;
  properties["key"] = std::move(key);
  properties["purpose"] =
      schema::described(localized_description(), "Why the Studio needs it, shown when the person is asked.");
  properties["access"] = schema::ref("StudioFolderAccess");
  return schema::described(schema::object_schema(std::move(properties), {"key", "purpose", "access"}),
                           "One folder a Studio asks for. The person picks the actual folder in the\n"
                           "system's folder dialog; until then the core does not see it.");
}

json::Value StudioPermissions::json_schema() {
  json::Object folders;
  folders["type"] = "array";
  folders["items"] = schema::ref("StudioFolder");
  // The limit of eight is stated for the schema; read_permissions passes no such limit to
  // read_list.
  folders["maxItems"] = 8;
  folders["description"] = "Folders of the person's own files the core may read (or also write).";
  json::Object properties;
  properties["folders"] = std::move(folders);
  return schema::described(
      schema::object_schema(std::move(properties), {}),
      "Capabilities a Studio asks the person for (specification, section 10).\n"
      "Contract 1 has folders; the other kinds come with later milestones and a\n"
      "manifest that names them is refused.");
}

}  // namespace kovra::studio_contract
