// The receipts a command task builds itself, and the small judgments the command kinds share.

#include <algorithm>
#include <array>
#include <string_view>

#include "kovra/base/sha256.hpp"
#include "kovra/runtime/remote_host/command_execution.hpp"
#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/store/remote_receipts.hpp"

namespace kovra::runtime::remote_host {
namespace {

constexpr std::array<std::string_view, 4> kAgentCodes = {"agent_not_found", "agent_parent_gone", "conversation_busy",
                                                         "fork_source_unknown"};

json::Value local_receipt(std::string command_id, std::string_view status, std::string_view code) {
  json::Object receipt;
  receipt["command_id"] = std::move(command_id);
  receipt["status"] = status;
  receipt["result"] = nullptr;
  receipt["error"] = code;
  return receipt;
}

}  // namespace

json::Value uncertain_receipt(std::string command_id) {
  return local_receipt(std::move(command_id), "uncertain", store::remote::kOutcomeUncertain);
}

json::Value rejected_receipt(std::string command_id, std::string code) {
  return local_receipt(std::move(command_id), "rejected", code);
}

bool is_accepted(const json::Value& status) { return status.is_string() && status.as_string() == "accepted"; }

std::optional<std::string> agent_error_code(const Error& error) {
  if (!rpc::is_service_error(error)) return std::nullopt;
  if (std::find(kAgentCodes.begin(), kAgentCodes.end(), error.code) == kAgentCodes.end()) return std::nullopt;
  return error.code;
}

Error remote_agent_error(Error error) {
  const auto code = agent_error_code(error);
  if (!code) return error;
  return Error::coded(Error::Code::read("remote_" + *code));
}

bool action_hash_matches(const std::optional<std::string>& expected, const json::Value& payload) {
  if (!expected) return false;
  const auto* hash = json::member(payload, "action_hash");
  return hash != nullptr && hash->is_string() && hash->as_string() == *expected;
}

std::optional<std::string> expected_action_hash(const json::Value& approval, const json::Value& payload) {
  if (!approval.is_object()) return std::nullopt;
  const auto* payload_object = payload.if_object();
  const auto* scheme = payload_object != nullptr ? payload_object->if_contains("action_hash_scheme") : nullptr;
  if (scheme == nullptr) {
    // Devices older than the scheme hash the action's text as this host received it.
    return sha256_hex(json::to_string(json::member_or_null(approval.as_object(), "action")));
  }
  const auto* own_scheme = json::member(approval, "action_hash_scheme");
  const auto* own_hash = json::member(approval, "action_hash");
  if (own_scheme == nullptr || *scheme != *own_scheme || own_hash == nullptr || !own_hash->is_string()) {
    return std::nullopt;
  }
  return std::string(own_hash->as_string());
}

}  // namespace kovra::runtime::remote_host
