#pragma once
// The failures the model port hands the engine or meets on the way, and those of other parts of
// the runtime that share their debug forms: the person-facing failure
// with a stable code, the plain message failures, and the debug form of each failure record (its
// name, then its fields in a fixed order) that logs and diagnostics show.

#include <cstdint>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::runtime::failures {

inline constexpr std::string_view kUserError = "UserError";

inline constexpr std::string_view kCredentialRevoked = "model_credential_revoked";
inline constexpr std::string_view kWebSearchSnapshotRequired = "web_search_snapshot_required";
inline constexpr std::string_view kHostedSnapshotRequired = "hosted_snapshot_required";
inline constexpr std::string_view kMetadataRefreshRequired = "web_search_metadata_refresh_required";

inline constexpr std::string_view kModelUnavailable = "kovra_model_unavailable";
inline constexpr std::string_view kAccountReconnect = "kovra_account_reconnect";

// A failure meant for the person: its display text is the code alone; no parameters.
Error user_error(std::string_view code);
bool is_user_error(const Error& error, std::string_view code);

// Failure records of other parts of the runtime that share the debug forms below.
inline constexpr std::string_view kTransportError = "TransportError";
inline constexpr std::string_view kRemoteScopeDenied = "RemoteScopeDenied";
inline constexpr std::string_view kGrantChanged = "GrantChanged";
inline constexpr std::string_view kGrantChangedText = "Quyền tác vụ đã thay đổi; hành động chưa được thực hiện.";
// A signed relay request the remote link refused: displays its code.
Error transport_error(std::string_view code, std::uint16_t status);
// A remote command outside its scope: displays the text.
Error remote_scope_denied(std::string_view text);
// The task grant moved while a tool call waited; nothing was done.
Error grant_changed();

// `Name { field: value, ... }` for the known records (ProviderFailure, ModelFailure, UserError,
// TransportError), `RemoteScopeDenied("...")`, `GrantChanged`, the quoted message for any other
// failure. The alternate form puts one field per line.
std::string debug_form(const Error& error, bool alternate = false);

}  // namespace kovra::runtime::failures
