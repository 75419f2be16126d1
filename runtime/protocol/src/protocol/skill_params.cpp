// Readers and writers of the records declared in skill_params.hpp.

#include "kovra/runtime/protocol/params.hpp"
#include "kovra/runtime/protocol/skill_params_codecs.hpp"
#include "params_impl.hpp"

namespace kovra::runtime::protocol {

// A record left out of this list still compiles wherever only the template declarations are seen,
// but linking then fails for want of a definition, so extend the list along with the header.
KOVRA_PROTOCOL_RECORD(SkillContext)
KOVRA_PROTOCOL_RECORD(SkillListParams)
KOVRA_PROTOCOL_RECORD(SkillIdParams)
KOVRA_PROTOCOL_RECORD(SkillImportParams)
KOVRA_PROTOCOL_RECORD(SkillEnableParams)
KOVRA_PROTOCOL_RECORD(SkillTrustParams)
KOVRA_PROTOCOL_RECORD(SkillTrustStatusParams)
KOVRA_PROTOCOL_RECORD(SkillGitInspectParams)
KOVRA_PROTOCOL_RECORD(SkillGitInstallParams)
KOVRA_PROTOCOL_RECORD(SkillOperationParams)

}  // namespace kovra::runtime::protocol
