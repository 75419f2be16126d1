// The stored form of a connection's OAuth credentials.

#include "kovra/tools_mcp/oauth.hpp"

#include <chrono>

namespace kovra::tools_mcp::oauth {
namespace {


}  // namespace

json::Value record_value(const CredentialRecord& record) {
  json::Object out;
  out["client_id"] = record.client_id;
  out["token_response"] = record.token_response ? json::Value(*record.token_response) : json::Value(nullptr);
  json::Array scopes;
  for (const auto& scope : record.granted_scopes) scopes.emplace_back(scope);
  out["granted_scopes"] = std::move(scopes);
  out["token_received_at"] = record.token_received_at ? json::Value(*record.token_received_at) : json::Value(nullptr);
  out["issuer"] = record.issuer ? json::Value(*record.issuer) : json::Value(nullptr);
  return out;
}

Result<CredentialRecord> read_record(const json::Value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return Error::coded("mcp_oauth", "credential_invalid");
  CredentialRecord record;
  const auto* id = object->if_contains("client_id");
  if (id == nullptr || !id->is_string()) return Error::coded("mcp_oauth", "credential_invalid");
  record.client_id = std::string(id->as_string());
  if (const auto* tokens = object->if_contains("token_response"); tokens != nullptr && !tokens->is_null()) {
    if (!tokens->is_object()) return Error::coded("mcp_oauth", "credential_invalid");
    record.token_response = tokens->as_object();
  }
  if (const auto* scopes = object->if_contains("granted_scopes"); scopes != nullptr) {
    if (!scopes->is_array()) return Error::coded("mcp_oauth", "credential_invalid");
    for (const auto& scope : scopes->as_array()) {
      if (!scope.is_string()) return Error::coded("mcp_oauth", "credential_invalid");
      record.granted_scopes.emplace_back(scope.as_string());
    }
  }
  if (const auto* at = object->if_contains("token_received_at"); at != nullptr && !at->is_null()) {
    if (at->is_uint64()) {
      record.token_received_at = at->as_uint64();
    } else if (at->is_int64() && at->as_int64() >= 0) {
      record.token_received_at = static_cast<std::uint64_t>(at->as_int64());
    } else {
      return Error::coded("mcp_oauth", "credential_invalid");
    }
  }
  if (const auto* issuer = object->if_contains("issuer"); issuer != nullptr && !issuer->is_null()) {
    if (!issuer->is_string()) return Error::coded("mcp_oauth", "credential_invalid");
    record.issuer = std::string(issuer->as_string());
  }
  return record;
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace kovra::tools_mcp::oauth
