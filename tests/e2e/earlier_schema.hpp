#pragma once
// A folder the program wrote, made into what the build before its turn-read indexes left: those
// steps and the later ones not run yet (the next open runs them, making the indexes after the
// rows, as a person's first start of this build does), and the index of requests that build read
// by.

#include <filesystem>
#include <string>
#include <string_view>

#include "e2e/run_session.hpp"

namespace kovra::e2e {

inline constexpr std::string_view kEarlierBuildSchema =
    "DROP INDEX transcript_evidence; DROP INDEX runs_conversation_states; DROP INDEX transcript_request_rows; "
    "DROP INDEX transcript_request_large; DROP INDEX transcript_small_rows; DROP INDEX transcript_large; "
    "DROP INDEX IF EXISTS submission_attempts_submission; DROP INDEX IF EXISTS agent_reports_released; "
    "DROP INDEX IF EXISTS agent_reports_pending; DROP INDEX IF EXISTS agent_inbox_pending; "
    "DROP INDEX IF EXISTS agent_links_interrupted; DROP TABLE IF EXISTS device_released_runs; "
    "DROP TRIGGER IF EXISTS actions_recall_added; DROP TRIGGER IF EXISTS actions_recall_gone; "
    "DROP TABLE IF EXISTS conversation_actions; DROP TABLE IF EXISTS action_file_heads; "
    "DROP INDEX IF EXISTS actions_unresolved; DROP INDEX IF EXISTS invocations_unresolved; "
    "DROP TABLE IF EXISTS open_work_reports; "
    "CREATE INDEX IF NOT EXISTS transcript_request_sources ON transcript(conversation_id, sequence) WHERE "
    "kind='message' AND json_extract(payload, '$.role')='user'; "
    "DELETE FROM schema_migrations WHERE name IN ('turn_read_indexes','turn_read_covers','history_size_covers',"
    "'turn_plans','device_released_runs','open_work_reads','open_work_report_notes');";

// Makes the state database of `data_dir` (the program not running) an earlier build's; false when
// it could not.
inline bool as_earlier_build(const std::filesystem::path& data_dir) {
  return change_stored(data_dir, std::string(kEarlierBuildSchema));
}

}  // namespace kovra::e2e
