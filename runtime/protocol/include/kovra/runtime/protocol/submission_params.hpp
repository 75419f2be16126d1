/*
 * Value types for submitting to a conversation, following up a submission and fetching a resource,
 * with submission_id as the key shared by the submission records. They reuse the settings,
 * permissions and InputKind of the run records.
 */
#pragma once
// The params records of conversation submissions and resources.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/agent_types/settings.hpp"
#include "kovra/base/json.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/runtime/protocol/run_params.hpp"

namespace kovra::runtime::protocol {

struct ConversationSubmitParams {
  std::optional<std::string> conversation_id;
  std::string prompt;
  Permissions permissions;
  std::optional<agent_types::settings::Settings> settings;
  std::optional<std::string> resume_run_id;
  std::optional<std::string> project_id;
  std::string submission_id;
  // run_id and kind are separate optionals: the type allows either without the other, so code that
  // needs both must test both.
  std::optional<std::string> run_id;
  std::optional<InputKind> kind;

  bool operator==(const ConversationSubmitParams&) const = default;
};

struct SubmissionIdParams {
  std::string submission_id;

  bool operator==(const SubmissionIdParams&) const = default;
};

struct SubmissionRetryParams {
  std::string submission_id;
  std::string attempt_id;

  bool operator==(const SubmissionRetryParams&) const = default;
};

struct ResourceGetParams {
  std::string conversation_id;
  // Paired with conversation_id in the request; the id alone is not enough.
  std::string id;

  bool operator==(const ResourceGetParams&) const = default;
};

}  // namespace kovra::runtime::protocol
