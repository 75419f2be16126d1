#pragma once
// How `remote.control` reads its params and the members of its free-form `value`: the action and
// value record (object or two-element array), and the loose member rules the actions share. Only
// identifiers checked here ever enter a relay path verbatim; every query text is form-encoded.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/remote_params.hpp"

namespace kovra::runtime::remote_control {

struct ControlRequest {
  protocol::RemoteControlAction action;
  json::Object value;  // empty when the params gave none or null
};

// The params as an action and a value; any failure is the common params failure.
Result<ControlRequest> decode_params(const json::Value& params);

// The action's wire text ("overview.watch", "draft.get", ...).
std::string_view action_name(protocol::RemoteControlAction action);

// A member read as text: a JSON string, else the empty text.
std::string text_member(const json::Object& value, std::string_view name);
// A member read as a flag: true only when it is the JSON value true.
bool flag_member(const json::Object& value, std::string_view name);
// A cursor member: none when absent or null, else its compact JSON text.
std::optional<std::string> cursor_member(const json::Object& value, std::string_view name);
// An identifier member: a 36-character identifier, used verbatim; anything else, null and an
// absent member included, fails with "remote_identifier_invalid".
Result<std::string> identifier_member(const json::Object& value, std::string_view name);
// The name an uploaded file is staged under: the last component of `path`, trailing slashes
// dropped; "file" when that is no ordinary name ("", ".", "..") or not UTF-8 text.
std::string attachment_name(std::string_view path);
// Whether `value` is present and not null.
bool has_member(const json::Object& value, std::string_view name);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// The pairs form-encoded as name=value, joined by "&" in the given order, without a leading "?".
std::string query_string(const QueryPairs& pairs);

// Whether `value` is the JSON string "local" exactly.
bool is_local_host(const json::Value& value);
// The stored preferences, or {"last_host": "local"} when none are stored.
json::Value preferences_or_default(std::optional<json::Value> stored);

}  // namespace kovra::runtime::remote_control
