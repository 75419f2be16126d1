// A model change of a run: queued as a control input for a running run, written in place for a
// run parked for the runtime (which has no engine to pick an input up).

#include "kovra/base/uuid.hpp"
#include "kovra/runtime/services/settings.hpp"
#include "kovra/runtime/session/run_steering.hpp"
#include "kovra/runtime/store/store.hpp"
#include "store/statements.hpp"

namespace kovra::runtime::session {

Result<void> queue_model(store::Store::Locked& store, std::string_view run_id,
                         const agent_types::settings::Settings& settings) {
  const std::string id = uuid::v4();
  const std::string text = settings.to_json();
  const std::string now = store::now_rfc3339();
  return store::detail::exec(store.connection(),
                             "INSERT INTO queued_inputs(id,run_id,kind,text,status,created_at) "
                             "VALUES(?1,?2,'model',?3,'pending',?4)",
                             std::string_view(id), run_id, std::string_view(text), std::string_view(now));
}

Result<void> apply_settings_to_run(store::Store::Locked& store, std::string_view run_id,
                                   const agent_types::settings::Settings& settings) {
  auto& db = store.connection();
  const std::string text = settings.to_json();
  KOVRA_TRY(auto tx, store.transaction(sqlite::Begin::immediate));
  KOVRA_TRY_VOID(store::detail::exec(db, "UPDATE runs SET provider=?2,model=?3 WHERE id=?1",
                                     run_id, std::string_view(settings.provider), std::string_view(settings.model)));
  KOVRA_TRY_VOID(store::detail::exec(
      db, "UPDATE run_configurations SET payload=json_set(payload,'$.settings',json(?2)) WHERE run_id=?1",
      run_id, std::string_view(text)));
  KOVRA_TRY_VOID(services::settings::save_settings(store, settings));
  return tx.commit();
}

}  // namespace kovra::runtime::session
