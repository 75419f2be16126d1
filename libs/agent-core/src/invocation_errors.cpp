#include <memory>
#include <utility>

#include <boost/json.hpp>

#include "kovra/agent_core/invocation.hpp"

namespace kovra::agent_core::invocation {

namespace {

using json::Object;
using json::Value;

const Value* param(const Error& error, std::string_view name) { return failure::field(error, name); }

// data {outcome, status, code, reason} of a fixed result, `executed` appended by the caller.
Object outcome_data(Outcome outcome, std::string_view code, std::string_view reason) {
  Object data;
  data.emplace("outcome", name(outcome));
  data.emplace("status", name(outcome));
  data.emplace("code", code);
  data.emplace("reason", reason);
  return data;
}

ToolResult plain_result(Outcome outcome, Object data) {
  ToolResult result;
  result.outcome = outcome;
  result.data = std::move(data);
  return result;
}

}  // namespace

Result<Outcome> outcome_from_value(const json::Value& value) {
  std::string_view text;
  if (value.is_string()) {
    text = value.get_string();
  } else if (const Object* o = value.if_object(); o != nullptr && o->size() == 1 && o->begin()->value().is_null()) {
    text = o->begin()->key();
  } else {
    return json::json_error("invalid type: " + json::to_string(value) + ", expected a variant name");
  }
  for (std::size_t i = 0; i < kOutcomeNames.size(); ++i) {
    if (kOutcomeNames[i] == text) return static_cast<Outcome>(i);
  }
  return json::json_error("unknown variant `" + std::string(text) +
                          "`, expected one of `succeeded`, `rejected`, `failed`, `cancelled`, `pending`, `uncertain`");
}

// ---- RejectedBeforeDispatch ----

Error RejectedBeforeDispatch::error() const {
  Object more;
  more.emplace("evidence", evidence);
  return failure::make(kType, code, reason, std::move(more));
}

std::optional<RejectedBeforeDispatch> RejectedBeforeDispatch::from(const Error& error) {
  if (!failure::is(error, kType)) return std::nullopt;
  RejectedBeforeDispatch out{error.code, error.message, nullptr};
  if (const Value* evidence = param(error, "evidence")) out.evidence = *evidence;
  return out;
}

ToolResult RejectedBeforeDispatch::result() const {
  Object data;
  data.emplace("outcome", "rejected");
  data.emplace("status", "rejected");
  data.emplace("executed", false);
  data.emplace("code", code);
  data.emplace("reason", reason);
  ToolResult result = plain_result(Outcome::rejected, std::move(data));
  result.evidence = evidence;
  return result;
}

// ---- JournalUnavailable, WorkerUnconfirmed, FileSystemError ----

Error JournalUnavailable::error() {
  return failure::make(kType, "journal_unavailable", std::string(kMessage));
}

Error WorkerUnconfirmed::error() const { return failure::make(kType, code, code); }

std::optional<WorkerUnconfirmed> WorkerUnconfirmed::from(const Error& error) {
  if (!failure::is(error, kType)) return std::nullopt;
  return WorkerUnconfirmed{error.code};
}

Error FileSystemError::error() const {
  Object more;
  more.emplace("errno", code.value());
  more.emplace("category", code.category().name());
  return failure::make(kType, "file_system_error", message, std::move(more));
}

std::optional<FileSystemError> FileSystemError::from(const Error& error) {
  if (!failure::is(error, kType)) return std::nullopt;
  FileSystemError out;
  out.message = error.message;
  const Value* number = param(error, "errno");
  const Value* category = param(error, "category");
  if (number != nullptr && number->is_int64() && category != nullptr && category->is_string()) {
    const auto value = static_cast<int>(number->get_int64());
    out.code = category->get_string() == std::generic_category().name()
                   ? std::error_code(value, std::generic_category())
                   : std::error_code(value, std::system_category());
  }
  return out;
}

// ---- results ----

ToolResult interrupted(bool dispatched, agent_types::Effect effect) {
  if (!dispatched) {
    Object data = outcome_data(Outcome::rejected, "interrupted_before_dispatch",
                               "Interrupted before dispatch; no action was sent.");
    data.emplace("executed", false);
    return plain_result(Outcome::rejected, std::move(data));
  }
  if (effect == agent_types::Effect::read) {
    return plain_result(Outcome::failed,
                        outcome_data(Outcome::failed, "outcome_unknown", "Read interrupted; obtain a fresh result."));
  }
  return plain_result(Outcome::uncertain,
                      outcome_data(Outcome::uncertain, "outcome_unknown",
                                   "Dispatch may have occurred. Reconcile the action receipt before retrying."));
}

Result<ToolResult> from_execution_error(const Error& error, agent_types::Effect effect) {
  if (JournalUnavailable::is(error)) return JournalUnavailable::error();
  if (auto rejection = RejectedBeforeDispatch::from(error)) return rejection->result();
  ToolResult result = interrupted(true, effect);
  if (auto unconfirmed = WorkerUnconfirmed::from(error)) {
    Object& data = result.data.as_object();
    data["code"] = unconfirmed->code;
    data.emplace("worker_unconfirmed", true);
  }
  return result;
}

namespace {

enum class FileFailure { not_found, access_denied, other };

FileFailure file_failure(const Error& error) {
  auto fs = FileSystemError::from(error);
  if (!fs) return FileFailure::other;
  const std::error_condition condition = fs->code.default_error_condition();
  if (condition == std::errc::no_such_file_or_directory) return FileFailure::not_found;
  if (condition == std::errc::permission_denied || condition == std::errc::operation_not_permitted) {
    return FileFailure::access_denied;
  }
  return FileFailure::other;
}

}  // namespace

ToolResult file_preflight(const Error& error) {
  if (auto rejection = RejectedBeforeDispatch::from(error)) return rejection->result();
  std::string code;
  switch (file_failure(error)) {
    case FileFailure::not_found: code = "file_not_found"; break;
    case FileFailure::access_denied: code = "file_access_denied"; break;
    case FileFailure::other: code = "file_preflight_failed"; break;
  }
  return RejectedBeforeDispatch{std::move(code), "Check the file path, permissions and current contents.", nullptr}
      .result();
}

ToolResult file_read_failure(const Error& error) {
  Object data;
  data.emplace("executed", true);
  switch (file_failure(error)) {
    case FileFailure::not_found: data.emplace("code", "file_not_found"); break;
    case FileFailure::access_denied: data.emplace("code", "file_access_denied"); break;
    case FileFailure::other: data.emplace("code", "file_read_failed"); break;
  }
  return plain_result(Outcome::failed, std::move(data));
}

ToolResult observation_failure(std::string_view source) {
  Object data;
  data.emplace("status", "failed");
  data.emplace("outcome", "failed");
  data.emplace("code", "observation_failed");
  data.emplace("source", source);
  data.emplace("instruction", "Check the live device readiness. This observation returned no evidence.");
  return plain_result(Outcome::failed, std::move(data));
}

}  // namespace kovra::agent_core::invocation
