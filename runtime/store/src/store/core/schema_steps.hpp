#pragma once
// The statement texts of the schema steps, shared by the step operations of the runner. All of
// them are constants of the program: no step builds SQL from stored or outside text.

#include <string>
#include <string_view>

#include "kovra/runtime/store/migrations.hpp"

namespace kovra::runtime::store::migrations::ddl {

extern const std::string_view kActionSteps;
extern const std::string_view kResourceHolds;
extern const std::string_view kModelOperations;
extern const std::string_view kRunRecovery;
extern const std::string_view kSkills;
extern const std::string_view kMcp;
extern const std::string_view kProjects;
extern const std::string_view kConversationProjects;
extern const std::string_view kRemote;
extern const std::string_view kRemoteRunSources;
extern const std::string_view kDeviceTools;
extern const std::string_view kSubmissions;
extern const std::string_view kSubmissionChangeIndex;
extern const std::string_view kDeviceInvocationOwners;
extern const std::string_view kDeviceReleasedRuns;
extern const std::string_view kRunLookups;
extern const std::string_view kResources;
extern const std::string_view kStudioInstalls;
extern const std::string_view kStudioSettings;
extern const std::string_view kStudioFoldersTrust;
extern const std::string_view kStudioReleases;
extern const std::string_view kStudioDrafts;
extern const std::string_view kStudioConnections;
extern const std::string_view kRemoteController;
extern const std::string_view kAgents;
extern const std::string_view kMessageAttachments;
extern const std::string_view kCommandFiles;

// The outbox triggers, one batch per creating step.
const std::string& remote_triggers();
const std::string& submission_trigger();
const std::string& helper_trigger();
const std::string& agent_card_triggers();
const std::string& agent_conversation_triggers();
const std::string& agent_group_triggers();
// The partial indexes of what a start's recovery settles.
const std::string& startup_indexes();
// The settled runs not yet announced, and the triggers that keep them.
const std::string& unannounced_runs();
// The partial index of the transcript's run evidence notes.
const std::string& turn_read_indexes();
// The indexes of what a turn reads of a long conversation: its runs' states and the person's
// requests.
const std::string& turn_read_covers();
// The indexes of a turn's history rows, by their payload's size.
const std::string& history_size_covers();
// The indexes the plans of a turn's statements need, and the one no read uses any more.
const std::string& turn_plans();
// What the recall of open and recent actions reads, with the triggers that keep it, and its fill
// from the actions a database already holds.
const std::string& recall_reads();
const std::string& recall_fill();
// The index of the calls still unresolved.
const std::string& open_calls();
// The stored full open-work reports and the runs that can have been shown each.
const std::string& report_notes();

}  // namespace kovra::runtime::store::migrations::ddl

namespace kovra::runtime::store::migrations {
// The data steps kept in their own file.
Result<void> agent_parent_words(sqlite::Database& db, std::uint32_t previous, const Hooks& hooks);
Result<void> message_attachments(sqlite::Database& db, std::uint32_t previous, const Hooks& hooks);
}  // namespace kovra::runtime::store::migrations
