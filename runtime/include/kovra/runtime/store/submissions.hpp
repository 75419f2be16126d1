#pragma once
// The conversation submissions as the run operations see them: their receipts, the submission
// behind an attempt, whether an id is a remote command, and the change event of a submission.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::submissions {

struct Receipt {
  std::string submission_id;
  std::string conversation_id;
  std::string message_id;
  std::int64_t sequence = 0;
  std::string status;
  std::optional<std::string> run_id;
  std::optional<std::string> error;
  std::int64_t revision = 0;

  // {submission_id, conversation_id, message_id, sequence, status, run_id, error, revision}
  json::Object to_value() const;
};

// The receipt of the submission with that id; none when there is no row.
Result<std::optional<Receipt>> receipt(sqlite::Database& db, std::string_view id);
// The submission named by the attempt with that id, else the submission whose own id it is.
Result<std::optional<Receipt>> submission_of_attempt(sqlite::Database& db, std::string_view id);
// Whether a remote command with that id was received.
Result<bool> is_remote(sqlite::Database& db, std::string_view id);
// Appends `conversation.submission.changed` for the submission and stores the event's sequence as
// its revision. Fails with `submission_not_found` when there is no row.
Result<json::Object> publish_change(sqlite::Database& db, std::string_view id);

}  // namespace kovra::runtime::store::submissions
