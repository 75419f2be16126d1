// Readers and writers of the records declared in approval_params.hpp.

#include "kovra/runtime/protocol/approval_params_codecs.hpp"
#include "kovra/runtime/protocol/params.hpp"
#include "params_impl.hpp"

namespace kovra::runtime::protocol {

KOVRA_PROTOCOL_RECORD(ApprovalResolveParams)
KOVRA_PROTOCOL_RECORD(RememberedEntry)
KOVRA_PROTOCOL_RECORD(ApprovalForgetParams)

}  // namespace kovra::runtime::protocol
