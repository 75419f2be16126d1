// The StudioManifest definition of the contract schema, with its member descriptions.

#include "kovra/studio_contract/entry_checks.hpp"
#include "kovra/studio_contract/manifest.hpp"
#include "schema_parts.hpp"

namespace kovra::studio_contract {
namespace {

// Unlike checked_texts, this does not ask for unique entries.
json::Value array_of(json::Value items, std::int64_t max_items, std::string_view description) {
  json::Object o;
  o["type"] = "array";
  o["items"] = std::move(items);
  o["maxItems"] = max_items;
  o["description"] = description;
  return o;
}

// A list of unique texts whose entries the named check bounds.
json::Value checked_texts(EntryCheck check, std::string_view description) {
  json::Value list = json::Object{{"type", "array"}, {"items", schema::string_type()}};
  // The check edits the items schema inside the list. It has to find the string type there
  // already, since add_pattern skips a schema that does not accept strings.
  check_items(list, check);
  auto& o = list.as_object();
  o["maxItems"] = 16;
  o["uniqueItems"] = true;
  o["description"] = description;
  return list;
}

// The keys must be the names in kManifestMembers, or the schema and the reader would describe
// different manifests.
json::Object manifest_properties() {
  json::Object p;
  p["contract"] = json::Object{{"type", "integer"},
                               {"format", "uint32"},  // the generator's width annotation; the document drops it
                               {"minimum", 0},
                               {"const", 1},
                               {"description", "The Studio contract version the package was written for."}};
  // A dotted name with at least two parts: com.example.my-notes matches, notes does not. The first
  // part takes no hyphen and must start with a letter, while later parts may start with a digit.
  // The shortest match, such as a.b, has the 3 characters of minLength.
  p["id"] = json::Object{{"type", "string"},
                         {"minLength", 3},
                         {"maxLength", 128},
                         {"pattern", "^[a-z][a-z0-9]*(\\.[a-z0-9][a-z0-9-]*)+$"}};
  p["name"] = localized();
  p["description"] = localized_description();
  // Three numbers without leading zeros and an optional pre-release part: 1.2.3-beta.1 matches,
  // while 01.2.3 and 1.2.3+5 do not, as build metadata is not accepted.
  p["version"] = json::Object{
      {"type", "string"},
      {"maxLength", 64},
      {"pattern",
       "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-[0-9A-Za-z-]+(\\.[0-9A-Za-z-]+)*)?$"}};
  json::Object icon = schema::nullable_type("string").as_object();
  // Limits the string form only, so an icon given as null still passes.
  icon["pattern"] = schema::kPackagePath;
  icon["description"] = "A PNG, WebP or SVG image inside the package, at most 256 KB.";
  p["icon"] = std::move(icon);
  // References resolve against the names that definitions() registers in the contract document.
  // Renaming one there without changing it here leaves the reference with no target.
  p["surfaces"] = schema::ref("StudioSurfaces");
  p["core"] = schema::described(schema::nullable_ref("StudioCore"),
                                "The process that owns the Studio's state and publishes its actions.");
  p["actions"] = schema::described(schema::nullable_ref("StudioActionSource"),
                                   "Where the actions come from. `\"core\"`: the core publishes them when it starts.");
  p["stores"] = array_of(schema::ref("StudioStore"), 16,
                         "The Studio's own data. Desktop creates each store in the install's\n"
                         "data folder, migrates and backs up SQLite stores, and hands their\n"
                         "paths to the core.");
  p["skills"] = checked_texts(skill_path_check,
                              "Skills that come with the Studio: package folders, each holding a\n"
                              "`SKILL.md` whose `name` is the folder's name. The agent sees them only\n"
                              "in requests that include this Studio and loads one when a task calls\n"
                              "for it. A skill describes; it grants nothing.");
  // Order matters because Locales::resolve tries an exact tag, then the same primary language,
  // then the first entry. With vi and en listed, a request for en-GB gives en and one for fr gives
  // vi.
  p["locales"] = checked_texts(locale_check,
                               "The languages the interface and the core speak, most preferred first.\n"
                               "Desktop gives the Studio the person's language when it is listed here\n"
                               "and the first one otherwise. Absent: the languages `name` is given in.");
  p["settings"] = array_of(schema::ref("StudioSetting"), 32,
                           "Options the person sets for this Studio. Desktop shows them in the\n"
                           "Studio's settings, keeps their values per install, checks every\n"
                           "change against these declarations and hands the values to the page\n"
                           "and the core. Secrets never go here.\n"
                           "In the order the settings page shows them.");
  p["permissions"] = schema::described(schema::ref("StudioPermissions"),
                                       "What the Studio asks for beyond its own package and stores. The\n"
                                       "person grants each one; nothing here is granted by installing.");
  p["connections"] = array_of(schema::ref("StudioConnection"), 8,
                              "Outside services the core calls with a secret (specification,\n"
                              "section 9). The person enters the secret in Desktop; Desktop keeps it\n"
                              "and makes the calls, so neither the core nor the page can read it.");
  return p;
}

}  // namespace

// The required list names the same five members as the mask of kManifestShape, so a member that
// becomes required or optional has to change in both.
json::Value StudioManifest::json_schema() {
  return schema::described(
      schema::object_schema(manifest_properties(), {"contract", "id", "name", "version", "surfaces"}),
      "The manifest, `studio.json`.");
}

}  // namespace kovra::studio_contract
