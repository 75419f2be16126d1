// The contract schema document, assembled from the records' definitions, and its validators.

#include "kovra/studio_contract/contract_schema.hpp"

#include <cstdio>
#include <cstdlib>

#include "kovra/studio_contract/integrity.hpp"
#include "kovra/studio_contract/manifest.hpp"

namespace kovra::studio_contract {
namespace {

json::Object definitions() {
  json::Object d;
  d["StudioManifest"] = StudioManifest::json_schema();
  d["StudioIntegrity"] = StudioIntegrity::json_schema();
  d["StudioSurfaces"] = Surfaces::json_schema();
  d["StudioSurface"] = Surface::json_schema();
  d["StudioSurfaceMode"] = surface_mode_schema();
  d["StudioPermissions"] = StudioPermissions::json_schema();
  d["StudioFolder"] = StudioFolder::json_schema();
  d["StudioFolderAccess"] = folder_access_schema();
  d["StudioStore"] = StudioStore::json_schema();
  d["StudioStoreKind"] = store_kind_schema();
  d["StudioCore"] = StudioCore::json_schema();
  d["StudioCoreKind"] = core_kind_schema();
  d["StudioCoreProtocol"] = core_protocol_schema();
  d["StudioActionSource"] = action_source_schema();
  d["StudioSetting"] = SettingDecl::json_schema();
  d["StudioSettingOption"] = SettingOption::json_schema();
  d["StudioConnection"] = ConnectionDecl::json_schema();
  d["StudioOauthClient"] = oauth_client_schema();
  d["StudioConnectionInject"] = Inject::json_schema();
  return d;
}

bool integer_format(const json::Value& v) {
  const auto* s = v.if_string();
  if (s == nullptr) return false;
  const std::string_view f(s->data(), s->size());
  return (f.size() >= 3 && f.starts_with("int")) || (f.size() >= 4 && f.starts_with("uint"));
}

// Integer widths are the types' business, not the document's readers'.
void drop_integer_formats(json::Value& v) {
  if (auto* a = v.if_array()) {
    for (auto& e : *a) drop_integer_formats(e);
    return;
  }
  auto* o = v.if_object();
  if (o == nullptr) return;
  if (const auto* format = o->if_contains("format"); format != nullptr && integer_format(*format)) o->erase("format");
  for (auto& m : *o) drop_integer_formats(m.value());
}

json_schema::Schema compile_rooted(std::string_view root) {
  json::Value document = contract_schema_document();
  document.as_object()["$ref"] = "#/$defs/" + std::string(root);
  auto compiled = json_schema::Schema::compile(document);
  if (!compiled) {
    std::fprintf(stderr, "the generated studio contract is a valid schema: %s\n", compiled.error().message.c_str());
    std::abort();
  }
  return std::move(compiled).value();
}

}  // namespace

json::Value contract_schema_document() {
  json::Object o;
  o["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  o["$id"] = "https://kovra.app/schemas/desktop/studio-package/v1";
  o["title"] = "Kovra Studio package";
  o["description"] =
      "The manifest (studio.json) and integrity file (integrity.json) of a Kovra Studio package. Generated from "
      "crates/agent-runtime/src/studio_contract; do not edit by hand.";
  o["contract"] = kContractVersion;
  o["$ref"] = "#/$defs/StudioManifest";
  o["$defs"] = definitions();
  json::Value document = std::move(o);
  drop_integer_formats(document);
  return document;
}

const json_schema::Schema& contract_validator(ContractRoot root) {
  if (root == ContractRoot::manifest) {
    static const json_schema::Schema manifest = compile_rooted("StudioManifest");
    return manifest;
  }
  static const json_schema::Schema integrity = compile_rooted("StudioIntegrity");
  return integrity;
}

}  // namespace kovra::studio_contract
