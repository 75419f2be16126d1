// Readers and writers of the records declared in mcp_params.hpp.

#include "kovra/runtime/protocol/mcp_params_codecs.hpp"
#include "kovra/runtime/protocol/params.hpp"
#include "params_impl.hpp"

namespace kovra::runtime::protocol {

KOVRA_PROTOCOL_RECORD(ConnectionParams)
KOVRA_PROTOCOL_RECORD(ConnectionEnableParams)
KOVRA_PROTOCOL_RECORD(McpSaveParams)
KOVRA_PROTOCOL_RECORD(McpChooseParams)

}  // namespace kovra::runtime::protocol
