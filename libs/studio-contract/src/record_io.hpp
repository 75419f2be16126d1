/*
 * Declares the functions that read and write each contract record as part of a larger JSON tree,
 * so that one record's code can call another's. A reader fills its out parameter from a node,
 * passes the context on to nested readers and reports success as a bool; a writer appends one
 * complete value to a shared json::Writer. The uniform signatures matter, because these functions
 * are themselves passed as arguments to the generic list, nullable and from_value helpers and to
 * write_into.
 */
#pragma once
// The tree readers and compact writers of the contract records, as the manifest's reader and
// writer compose them; each is defined beside its record.

#include "kovra/base/json.hpp"
#include "kovra/studio_contract/connections.hpp"
#include "kovra/studio_contract/core.hpp"
#include "kovra/studio_contract/integrity.hpp"
#include "kovra/studio_contract/localized_text.hpp"
#include "kovra/studio_contract/manifest.hpp"
#include "kovra/studio_contract/permissions.hpp"
#include "kovra/studio_contract/settings.hpp"
#include "kovra/studio_contract/stores.hpp"
#include "kovra/studio_contract/surfaces.hpp"
#include "strict_reader.hpp"

namespace kovra::studio_contract {

// Also passed by name to read_nullable for a setting's optional description, so its parameters
// must keep the form shared by the other record readers.
bool read_localized_text(const json::Node& n, LocalizedText& out, reader::Context& c);
void write_localized_text(json::Writer& w, const LocalizedText& text);

bool read_surfaces(const json::Node& n, Surfaces& out, reader::Context& c);
bool read_surface(const json::Node& n, Surface& out, reader::Context& c);
void write_surfaces(json::Writer& w, const Surfaces& v);
void write_surface(json::Writer& w, const Surface& v);

bool read_permissions(const json::Node& n, StudioPermissions& out, reader::Context& c);
// Declared apart from read_permissions because it serves twice: as the element reader of the
// folders list and as the entry point for a lone StudioFolder.
bool read_folder(const json::Node& n, StudioFolder& out, reader::Context& c);
void write_permissions(json::Writer& w, const StudioPermissions& v);
void write_folder(json::Writer& w, const StudioFolder& v);

bool read_store(const json::Node& n, StudioStore& out, reader::Context& c);
void write_store(json::Writer& w, const StudioStore& v);

bool read_core(const json::Node& n, StudioCore& out, reader::Context& c);
bool read_action_source(const json::Node& n, StudioActionSource& out, reader::Context& c);
void write_core(json::Writer& w, const StudioCore& v);

bool read_setting(const json::Node& n, SettingDecl& out, reader::Context& c);
bool read_setting_option(const json::Node& n, SettingOption& out, reader::Context& c);
void write_setting(json::Writer& w, const SettingDecl& v);
void write_setting_option(json::Writer& w, const SettingOption& v);

bool read_connection(const json::Node& n, ConnectionDecl& out, reader::Context& c);
bool read_inject(const json::Node& n, Inject& out, reader::Context& c);
void write_connection(json::Writer& w, const ConnectionDecl& v);
void write_inject(json::Writer& w, const Inject& v);

bool read_integrity(const json::Node& n, StudioIntegrity& out, reader::Context& c);
bool read_manifest(const json::Node& n, StudioManifest& out, reader::Context& c);
void write_manifest(json::Writer& w, const StudioManifest& v);

// Appends through a writer over `out`, as every record's write_json does.
template <class T>
void write_into(std::string& out, void (*write)(json::Writer&, const T&), const T& v) {
  // The writer lives only for this call, while `out` belongs to the caller and keeps whatever text
  // it held before.
  json::Writer w(out);
  write(w, v);
}

}  // namespace kovra::studio_contract
