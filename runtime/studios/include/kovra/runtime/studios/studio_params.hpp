#pragma once
// Decoding a Studio method's params into its record, before the method reads or changes anything.
// The request check in front of the service has already judged the params by the schema, so what
// fails here is what only the record's reader sees. Failures come in two forms: the desktop
// records other than `Empty` give the one fixed sentence (the decoder's text never reaches the
// reply), `Empty` and the host records give the decoder's own message, which names the member.
// Both the object form and the array form (the members' values in declaration order) are read.

#include <cstdint>
#include <variant>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/host_contract/studio_params.hpp"
#include "kovra/runtime/protocol/studio_params.hpp"

namespace kovra::runtime::studios {

// The params record of a method.
enum class Params : std::uint8_t {
  // desktop protocol
  empty,
  id,
  uninstall,
  restore,
  version_restore,
  developer,
  folder,
  trust,
  settings_set,
  github_resolve,
  plan_install,
  connection,
  connection_authorize,
  draft,
  // host contract
  page,
  ref,
  folder_grant,
  install,
  draft_create,
  invoke,
  context_set,
  preview_resolve,
  environment,
};

using StudioParams =
    std::variant<protocol::Empty, protocol::StudioIdParams, protocol::StudioUninstallParams,
                 protocol::StudioRestoreParams, protocol::StudioVersionRestoreParams, protocol::StudioDeveloperParams,
                 protocol::StudioFolderParams, protocol::StudioTrustParams, protocol::StudioSettingsSet,
                 protocol::StudioGithubResolve, protocol::StudioPlanInstall, protocol::StudioConnectionParams,
                 protocol::StudioConnectionAuthorize, protocol::StudioDraftParams, host_contract::StudioPage,
                 host_contract::StudioRef, host_contract::StudioFolderGrant, host_contract::StudioInstall,
                 host_contract::StudioDraftCreate, host_contract::StudioInvoke, host_contract::StudioContextSet,
                 host_contract::StudioPreviewResolve, host_contract::StudioEnvironment>;

// The record `kind` names, read from `params`, or the failure in that record's form.
Result<StudioParams> decode_params(Params kind, const json::Value& params);

}  // namespace kovra::runtime::studios
