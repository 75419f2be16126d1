#pragma once
// Small reads and one repair of a run's row that the layers above ask for while they decide a
// request: its status (and provider), whether it is parked for the runtime or waits on the person,
// what a resume and the managed account check read, the configuration of a conversation's newest
// run, and the confirmation an interrupted run no longer needs once stopped.
//
// Every operation runs on the caller's locked connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store {

struct RunStatusAndProvider {
  std::string status;
  std::string provider;
};

// The conversation the run belongs to; none when there is no such run.
Result<std::optional<std::string>> run_conversation_of(sqlite::Database& db, std::string_view run_id);
// The run's status; none when there is no such run.
Result<std::optional<std::string>> run_status_of(sqlite::Database& db, std::string_view run_id);
// The run's status and provider; none when there is no such run.
Result<std::optional<RunStatusAndProvider>> run_status_and_provider(sqlite::Database& db, std::string_view run_id);
// The run's row as the engine loads a run.
struct RunIdentity {
  std::string conversation_id;
  std::string client_request_id;
  std::string status;
};
Result<std::optional<RunIdentity>> run_identity(sqlite::Database& db, std::string_view run_id);
// The conversation of a run parked for the runtime (`waiting_runtime`); none for any other run.
Result<std::optional<std::string>> parked_run_conversation(sqlite::Database& db, std::string_view run_id);
// The stored configuration text of the conversation's newest run that has one; none without.
Result<std::optional<std::string>> newest_run_configuration(sqlite::Database& db, std::string_view conversation_id);
// Whether the run waits on the person's answer (`waiting_user`).
Result<bool> run_waits_on_user(sqlite::Database& db, std::string_view run_id);
// Whether any run is live or any submission still open: work an update would cut short.
Result<bool> any_work_in_progress(sqlite::Database& db);

struct RunForResume {
  std::string conversation_id;
  std::string status;
  std::string configuration;  // the stored configuration's text
};
// The run with its configuration; none when either is missing.
Result<std::optional<RunForResume>> run_for_resume(sqlite::Database& db, std::string_view run_id);

struct RunAccount {
  std::string provider;
  std::string business_type;  // the JSON type of the configuration's billing business id, "" for none
  std::int64_t business = 0;
};
// The provider and recorded billing business of the conversation's run; none for no such run.
Result<std::optional<RunAccount>> run_account(sqlite::Database& db, std::string_view conversation_id,
                                              std::string_view run_id);

// An interrupted run that is stopped no longer asks the person to confirm its recovery.
Result<void> settle_interrupted_recovery(sqlite::Database& db, std::string_view run_id);

}  // namespace kovra::runtime::store
