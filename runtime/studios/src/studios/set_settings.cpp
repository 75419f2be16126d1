// Saving a change of a Studio's settings.

#include "kovra/runtime/studios/set_settings.hpp"

#include <utility>

#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/studio_events.hpp"

namespace kovra::runtime::studios {
namespace {

namespace sc = studio_contract;
namespace ss = studios;

// The wanted mode and the manifest's modes are matched by name, through the name table of the one
// and `surface_mode_name` of the other. The cast uses the enum value as an index, so the table
// must keep the enum's order.
bool offers_mode(const sc::StudioManifest& manifest, protocol::StudioSurfaceMode mode) {
  const std::string_view wanted = protocol::kStudioSurfaceModeNames[static_cast<std::size_t>(mode)];
  for (const auto offered : manifest.surfaces.main.modes) {
    if (sc::surface_mode_name(offered) == wanted) return true;
  }
  return false;
}

// An empty `values` or `desktop` means that part of the stored settings is left as it is.
struct Change {
  std::string install_id;
  std::optional<json::Object> values;
  std::optional<ss::DesktopSettings> desktop;
};

// Runs inside the caller's transaction: load, check, save. Both checks come before the save, so a
// refused value or mode leaves the row unwritten even if the other half was fine.
Result<json::Object> save_change(sqlite::Database& db, const Change& change) {
  KOVRA_TRY(auto install, get_install(db, change.install_id));
  if (!install) return not_installed();
  KOVRA_TRY(auto stored, ss::load_settings(db, change.install_id));
  const auto& decls = install->manifest.settings;
  if (change.values) {
    // The change is checked against the stored values as well as the declarations, and the result
    // takes the place of the stored values.
    KOVRA_TRY(stored.values, ss::check_change(decls, stored.values, *change.values));
  }
  if (change.desktop) {
    if (change.desktop->mode && !offers_mode(install->manifest, *change.desktop->mode)) {
      return Error::coded(kSurfaceModeUnavailable);
    }
    // Replaces the desktop part as a whole. With a mode and a context stored, a change that holds
    // just a context leaves no mode behind.
    stored.desktop = *change.desktop;
  }
  KOVRA_TRY_VOID(ss::save_settings(db, change.install_id, stored));
  json::Object reply;
  // The reply shows the resolved values, which need not equal what was just stored.
  reply["values"] = ss::resolve_values(decls, stored.values);
  reply["desktop"] = ss::desktop_to_value(stored.desktop);
  return reply;
}

}  // namespace

async::Task<Result<json::Value>> set_settings(std::shared_ptr<store::Jobs> jobs, std::string install_id,
                                              std::optional<json::Object> values,
                                              std::optional<studios::DesktopSettings> desktop,
                                              std::string caller) {
  // The id is copied, not moved, because the event below needs it again.
  auto job = [change = Change{install_id, std::move(values), std::move(desktop)}](store::Store::Locked& store) {
    return save_change(store.connection(), change);
  };
  auto saving = store::run_job(jobs, store::JobKind::transaction, std::move(job));
  auto saved = co_await std::move(saving);
  // Leaves before the event, so subscribers hear of saved changes only.
  if (!saved) co_return std::move(saved).error();
  json::Object reply = std::move(saved).value();
  // Copies the parts out of `reply`, which must stay whole until it is returned. This is the last
  // use of `jobs`, so it can be moved.
  auto publishing = publish_studio_event(std::move(jobs), kStudioSettingsChanged,
                                         json::Object{{"id", install_id},
                                                      {"values", reply.at("values")},
                                                      {"desktop", reply.at("desktop")},
                                                      {"caller", caller}});
  co_await std::move(publishing);
  co_return json::Value(std::move(reply));
}

}  // namespace kovra::runtime::studios
