// Readers and writers of the records declared in submission_params.hpp.

#include "kovra/runtime/protocol/params.hpp"
#include "kovra/runtime/protocol/submission_params_codecs.hpp"
#include "params_impl.hpp"

namespace kovra::runtime::protocol {

KOVRA_PROTOCOL_RECORD(ConversationSubmitParams)
KOVRA_PROTOCOL_RECORD(SubmissionIdParams)
KOVRA_PROTOCOL_RECORD(SubmissionRetryParams)
KOVRA_PROTOCOL_RECORD(ResourceGetParams)

}  // namespace kovra::runtime::protocol
