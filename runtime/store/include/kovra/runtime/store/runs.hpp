#pragma once
// The life of a run in the state database: its start record, the lookups by request id and
// status, its task grant, remote admission and locale, and the finish sweep through which every
// later status change goes.
//
// Every operation expects the caller to hold the store mutex.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_types/settings.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/collaborators.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {


inline constexpr std::string_view kSubmissionNotPreparing = "Yêu cầu đã hủy hoặc không còn chờ chuẩn bị.";
inline constexpr std::string_view kWrongConversation = "Sai hội thoại của yêu cầu.";
inline constexpr std::string_view kRequestReused = "Mã yêu cầu đã được dùng cho nội dung khác.";
inline constexpr std::string_view kAuthorityConversation = "Remote authority must stay within its conversation";

// A file or folder attached to a message.
struct Attachment {
  std::string path;
  std::string name;
  std::string kind;  // "file" or "directory"
};

// The run options: settings, the first task grant (the grant record as its JSON object, members in
// the record's order, with a positive integer `revision`), cloud context, maintenance flag.
struct RunOptions {
  agent_types::settings::Settings settings;
  json::Value permissions;
  json::Value cloud_context;
  bool maintenance = false;
};

struct StartExtras {
  json::Value project;  // an object whose text `id` names the project, or null
  std::vector<Attachment> attachments;
  std::optional<std::string> admission_fingerprint;
  std::optional<std::string> resume_run_id;
};

struct StartedRun {
  std::string run_id;
  std::string conversation_id;
};

// "Attached to this message: <path> (<kind>), ..."; empty for no attachments.
std::string attachment_note(const std::vector<Attachment>& attachments);

// Writes everything that makes a new run exist, in one transaction (the caller's when one is open).
Result<StartedRun> start_run(Store::Locked& store, const std::optional<std::string>& conversation_id,
                             std::string_view client_request_id, std::string_view fingerprint,
                             std::string_view prompt, const RunOptions& options, const StartExtras& extras,
                             const Collaborators& collaborators = default_collaborators());

// {run_id, conversation_id, status} of the run started under the request id; a known id with
// another fingerprint is refused.
Result<std::optional<json::Object>> find_run_for_request(Store::Locked& store, std::string_view client_request_id,
                                                         std::string_view fingerprint);
Result<std::optional<json::Object>> run_by_client_request(Store::Locked& store, std::string_view client_request_id);
// The status of a run that has ended; none for an active or unknown run.
Result<std::optional<std::string>> terminal_run_status(Store::Locked& store, std::string_view run_id);

// The run's stored configuration; a run without one, or with one that is no JSON object, is
// refused.
Result<json::Object> run_configuration(sqlite::Database& db, std::string_view run_id);
// The settings of a configuration as the engine loads a run: the defaults when it records none,
// refused when they do not read.
Result<agent_types::settings::Settings> settings_of(const json::Object& configuration);
Result<agent_types::settings::Settings> run_settings(sqlite::Database& db, std::string_view run_id);
// The settings the run's configuration records, read alone as a tool call reads them before it
// acts: a run without a configuration, or one that records no settings, fails as a read of a
// missing row or column does.
Result<agent_types::settings::Settings> recorded_run_settings(sqlite::Database& db, std::string_view run_id);
// The grant in force (from the run configuration).
Result<json::Value> run_permissions(sqlite::Database& db, std::string_view run_id);
// The project the run works in, as its configuration records it; null when it has none or the
// run has no configuration.
Result<json::Value> run_project(sqlite::Database& db, std::string_view run_id);
// Replaces the grant of a run by a new revision, in a transaction of its own.
Result<void> grant_permissions(Store::Locked& store, std::string_view run_id, const json::Value& permissions,
                               const Collaborators& collaborators = default_collaborators());
// The remote admission of a start or an input: a remote command's grant must allow the
// permissions; its scope records them when it has none yet.
Result<void> record_remote_scope(sqlite::Database& db, std::string_view command_id, const json::Value& permissions,
                                 const Collaborators& collaborators = default_collaborators());
std::optional<std::string> run_locale(Store::Locked& store, std::string_view run_id);

// The refusal of a status change for a run whose end is already written.
inline constexpr std::string_view kRunAlreadyEnded = "run_already_ended";

// Whether `status` is one a run ends with.
bool ending_status(std::string_view status);

// Changes a run's status with the sweep, submission settlement and lifecycle entry the status
// calls for; in its own transaction unless the caller has one open. A run's end is written once:
// for a run that has ended nothing is written and `run_already_ended` answered (logged when the
// refused status differs from the end).
Result<void> finish_run(Store::Locked& store, std::string_view run_id, std::string_view status,
                        const std::optional<std::string>& error = std::nullopt,
                        const Collaborators& collaborators = default_collaborators());

// Held while a run waits for the person's answer; its release puts a run still `waiting_user`
// back to `running`. The release takes the store mutex itself: never drop a guard on a thread
// that holds it.
class UserWaitGuard {
 public:
  UserWaitGuard(std::shared_ptr<Store> store, std::string run_id)
      : store_(std::move(store)), run_id_(std::move(run_id)) {}
  UserWaitGuard(UserWaitGuard&&) noexcept = default;
  UserWaitGuard& operator=(UserWaitGuard&&) = delete;
  UserWaitGuard(const UserWaitGuard&) = delete;
  UserWaitGuard& operator=(const UserWaitGuard&) = delete;
  ~UserWaitGuard();

 private:
  std::shared_ptr<Store> store_;
  std::string run_id_;
};

}  // namespace kovra::runtime::store
