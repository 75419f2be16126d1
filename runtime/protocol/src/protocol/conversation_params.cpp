// Readers and writers of the records declared in conversation_params.hpp.

#include "kovra/runtime/protocol/conversation_params_codecs.hpp"
#include "kovra/runtime/protocol/params.hpp"
#include "params_impl.hpp"

namespace kovra::runtime::protocol {

// Each line emits the four functions for one record. List a record in only one source of the
// program, even when several families use it, because a second explicit instantiation definition
// of the same template breaks the language's rules.
KOVRA_PROTOCOL_RECORD(ConversationListParams)
KOVRA_PROTOCOL_RECORD(ConversationPageParams)
KOVRA_PROTOCOL_RECORD(IdParams)
KOVRA_PROTOCOL_RECORD(ConversationForkParams)
KOVRA_PROTOCOL_RECORD(ConversationExecutionParams)
KOVRA_PROTOCOL_RECORD(ConversationCompactParams)
KOVRA_PROTOCOL_RECORD(ConversationResultsParams)
KOVRA_PROTOCOL_RECORD(ResultRevealParams)
KOVRA_PROTOCOL_RECORD(AgentStopParams)
KOVRA_PROTOCOL_RECORD(ConversationUpdatePayload)
KOVRA_PROTOCOL_RECORD(ConversationUpdateParams)

}  // namespace kovra::runtime::protocol
