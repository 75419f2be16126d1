// Readers and writers of the records declared in studio_params.hpp.

#include "kovra/runtime/protocol/params.hpp"
#include "kovra/runtime/protocol/studio_params_codecs.hpp"
#include "params_impl.hpp"

namespace kovra::runtime::protocol {

// Empty gets the same four functions as records with members. These lines must stay inside this
// namespace, because the macro expands to unqualified names such as Result and read_record, and an
// explicit instantiation has to appear in a namespace enclosing its template.
KOVRA_PROTOCOL_RECORD(Empty)
KOVRA_PROTOCOL_RECORD(StudioIdParams)
KOVRA_PROTOCOL_RECORD(StudioUninstallParams)
KOVRA_PROTOCOL_RECORD(StudioRestoreParams)
KOVRA_PROTOCOL_RECORD(StudioDeveloperParams)
KOVRA_PROTOCOL_RECORD(StudioFolderParams)
KOVRA_PROTOCOL_RECORD(StudioTrustParams)
KOVRA_PROTOCOL_RECORD(StudioDesktopSettings)
KOVRA_PROTOCOL_RECORD(StudioSettingsSet)
KOVRA_PROTOCOL_RECORD(StudioGithubResolve)
KOVRA_PROTOCOL_RECORD(StudioPlanInstall)
KOVRA_PROTOCOL_RECORD(StudioConnectionParams)
KOVRA_PROTOCOL_RECORD(StudioConnectionAuthorize)
KOVRA_PROTOCOL_RECORD(StudioDraftParams)
KOVRA_PROTOCOL_RECORD(StudioVersionRestoreParams)
KOVRA_PROTOCOL_RECORD(StudioEnvironment)

}  // namespace kovra::runtime::protocol
