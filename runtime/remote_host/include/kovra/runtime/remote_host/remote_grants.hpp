#pragma once
// The hosting grant as a bound: what the account's other devices may ask of this host is compared
// with the grant the person gave when enabling hosting, and a run that a remote command started or
// steered stays inside the scope that command was admitted with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::remote_host {

// The asked permissions in their effective form, when they lie within the grant; both are read as
// task grants and validated first, and a full-access record is widened before it is compared.
// Fails with the reader's or the validation's text, "remote_grant_exceeded" at the first member
// that asks for more, or "remote_attachment_requires_import" when attachments are asked for.
Result<json::Object> check_permissions(const json::Value& asked, const json::Value& grant);

// The receipt of a freshly admitted command ("accepted") and, with a scope revision, the run scope
// of a command that starts or steers a run, both or neither (a savepoint inside the caller's job).
Result<void> record_admission(store::Store::Locked& store, std::string_view command_id, std::string_view fingerprint,
                              std::optional<std::int64_t> scope_revision);

// Whether every remote command behind the run still allows `request`: nothing, or the first
// refusal in the order the store lists the run's remote origins. A run started here has none.
Result<void> check_run_authority(store::Store::Locked& store, std::string_view run_id,
                                 const protocol::Permissions& request);

}  // namespace kovra::runtime::remote_host
