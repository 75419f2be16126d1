// The integrity record: its reader, its byte-exact pretty writer and its schema definition.

#include "kovra/studio_contract/integrity.hpp"

#include <array>

#include "record_io.hpp"
#include "schema_parts.hpp"

namespace kovra::studio_contract {
namespace {

constexpr std::array<std::string_view, 2> kIntegrityMembers = {"algorithm", "files"};
// Both bits are set, so algorithm and files are both required.
constexpr reader::Shape kIntegrityShape{"struct Integrity", kIntegrityMembers, 0b11};

// Lends the JSON writer's quoting and escaping to write_json_pretty, which lays out the whitespace
// itself.
void write_pretty_string(std::string& out, std::string_view text) {
  json::Writer w(out);
  w.string(text);
}

}  // namespace

bool read_integrity(const json::Node& n, StudioIntegrity& out, reader::Context& c) {
  return reader::read_record(n, kIntegrityShape, out, c,
                             [](StudioIntegrity& r, std::size_t index, const json::Node& v, reader::Context& ctx) {
                               if (index == 0) return reader::read_string(v, r.algorithm, ctx);
                               return reader::read_string_map(v, r.files, ctx);
                             });
}

Result<StudioIntegrity> StudioIntegrity::from_value(const json::Value& value) {
  return reader::from_value<StudioIntegrity, read_integrity>(value);
}

Result<StudioIntegrity> StudioIntegrity::from_json_text(std::string_view text) {
  return reader::from_text<StudioIntegrity, read_integrity>(text);
}

// Writes algorithm first, then one file per line at two indents, in the order in which files
// iterates. The text ends at the closing brace with no newline after it, so a caller that wants
// one has to add it.
void StudioIntegrity::write_json_pretty(std::string& out, std::string_view indent) const {
  out += "{\n";
  out += indent;
  out += "\"algorithm\": ";
  write_pretty_string(out, algorithm);
  out += ",\n";
  out += indent;
  out += "\"files\": {";
  bool first = true;
  for (const auto& [path, digest] : files) {
    // The separator goes in front of each entry, so the last one has no trailing comma.
    out += first ? "\n" : ",\n";
    first = false;
    out += indent;
    out += indent;
    write_pretty_string(out, path);
    out += ": ";
    write_pretty_string(out, digest);
  }
  // Without files the closing brace directly follows the opening one, which gives {} on the same
  // line as the member name.
  if (!files.empty()) {
    out += '\n';
    out += indent;
  }
  out += "}\n}";
}

json::Value integrity_files() {
  json::Object digest;
  digest["type"] = "string";
  // A SHA-256 digest is 32 bytes, hence 64 hex digits. Upper-case digits do not match.
  digest["pattern"] = "^[0-9a-f]{64}$";
  json::Object path_names;
  path_names["pattern"] = schema::kPackagePath;
  json::Object o;
  o["type"] = "object";
  o["minProperties"] = 1;
  o["maxProperties"] = 10000;
  // The member names are file paths and not known in advance, so propertyNames checks the paths
  // and additionalProperties checks the digest of each.
  o["propertyNames"] = std::move(path_names);
  o["additionalProperties"] = std::move(digest);
  return o;
}

json::Value StudioIntegrity::json_schema() {
  json::Object algorithm;
  algorithm["type"] = "string";
  // read_integrity stores whatever string it finds; the limit to sha256 is stated here, in the
  // schema.
  algorithm["const"] = "sha256";
  json::Object properties;
  properties["algorithm"] = std::move(algorithm);
  properties["files"] = integrity_files();
  return schema::described(schema::object_schema(std::move(properties), {"algorithm", "files"}),
                           "`integrity.json`: the SHA-256 of every other file in the package.");
}

}  // namespace kovra::studio_contract
