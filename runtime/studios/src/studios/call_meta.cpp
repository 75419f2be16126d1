// The call metadata of a Studio core call.

#include "kovra/runtime/studios/call_meta.hpp"

#include <utility>

#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/settings_store.hpp"
#include "kovra/studio_contract/locales.hpp"

namespace kovra::runtime::studios {

// Gathers the metadata sent along with a call to a Studio core: locale and settings from the
// database, then the caller and an optional run id. The task overload runs the synchronous one as
// a read job, and core_call_meta adds the call's own entries to its result. Failed reads and
// missing installs yield fewer entries instead of an error.
json::Object meta_entries(sqlite::Database& db, std::string_view install_id) {
  json::Object out;
  auto install = get_install(db, install_id);
  if (!install || !install->has_value()) return out;
  const auto& manifest = (*install)->manifest;
  auto environment = studios::load_environment(db);
  // An environment that cannot be loaded falls back to vi. The enum value indexes the name table,
  // so both must keep the same order.
  const auto locale = environment ? environment->locale : protocol::StudioLocale::vi;
  const std::string_view requested = protocol::kStudioLocaleNames[static_cast<std::size_t>(locale)];
  out["kovra.studio/locale"] = studio_contract::Locales::resolve(manifest, requested);
  if (!manifest.settings.empty()) {
    auto stored = studios::load_settings(db, install_id);
    // A failed load counts as no stored values, leaving resolve_values with the declarations
    // alone.
    const json::Object values = stored ? std::move(stored->values) : json::Object();
    out["kovra.studio/settings"] = studios::resolve_values(manifest.settings, values);
  }
  return out;
}

async::Task<json::Object> meta_entries(std::shared_ptr<store::Jobs> jobs, std::string install_id) {
  auto job = [install_id = std::move(install_id)](store::Store::Locked& store) -> Result<json::Object> {
    return meta_entries(store.connection(), install_id);
  };
  auto reading = store::run_job(std::move(jobs), store::JobKind::read, std::move(job));
  auto read = co_await std::move(reading);
  co_return read ? std::move(read).value() : json::Object();
}

async::Task<json::Object> core_call_meta(std::shared_ptr<store::Jobs> jobs, std::string install_id,
                                         std::string caller, std::optional<std::string> run_id) {
  auto entries = meta_entries(std::move(jobs), std::move(install_id));
  json::Object meta = co_await std::move(entries);
  meta["kovra.studio/caller"] = caller;
  if (run_id) meta["kovra.studio/run_id"] = *run_id;
  co_return meta;
}

}  // namespace kovra::runtime::studios
