// Readers and writers of the records declared in project_params.hpp.

#include "kovra/runtime/protocol/params.hpp"
#include "kovra/runtime/protocol/project_params_codecs.hpp"
#include "params_impl.hpp"

namespace kovra::runtime::protocol {

// Expands `KOVRA_PROTOCOL_RECORD` once for each project, skill, connection, MCP and GitHub
// parameter record, so their conversion code is compiled in this translation unit. The macro comes
// from `params_impl.hpp`. The type names are written unqualified inside the protocol namespace, so
// a record has to be visible there before its line. A new record needs its own line here.
KOVRA_PROTOCOL_RECORD(ProjectListParams)
KOVRA_PROTOCOL_RECORD(ProjectGetParams)
KOVRA_PROTOCOL_RECORD(ProjectCreateParams)
KOVRA_PROTOCOL_RECORD(ProjectOpenParams)
KOVRA_PROTOCOL_RECORD(ProjectUpdateParams)
KOVRA_PROTOCOL_RECORD(ProjectArchiveParams)
KOVRA_PROTOCOL_RECORD(ProjectRelocateParams)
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
KOVRA_PROTOCOL_RECORD(ConnectionParams)
KOVRA_PROTOCOL_RECORD(ConnectionEnableParams)
KOVRA_PROTOCOL_RECORD(McpSaveParams)
KOVRA_PROTOCOL_RECORD(McpChooseParams)
KOVRA_PROTOCOL_RECORD(GithubAccountSet)
KOVRA_PROTOCOL_RECORD(GithubAccountMachine)

}  // namespace kovra::runtime::protocol
