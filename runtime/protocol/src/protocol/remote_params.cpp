// Readers and writers of the records declared in remote_params.hpp.

#include "kovra/runtime/protocol/params.hpp"
#include "kovra/runtime/protocol/remote_params_codecs.hpp"
#include "params_impl.hpp"

namespace kovra::runtime::protocol {

KOVRA_PROTOCOL_RECORD(RemoteConfigureParams)
KOVRA_PROTOCOL_RECORD(RemoteValidateParams)
KOVRA_PROTOCOL_RECORD(RemoteAdmitParams)
KOVRA_PROTOCOL_RECORD(RemoteFinishParams)
KOVRA_PROTOCOL_RECORD(RemoteCommandParams)
KOVRA_PROTOCOL_RECORD(RemoteControlParams)
KOVRA_PROTOCOL_RECORD(RemoteReconcileParams)

}  // namespace kovra::runtime::protocol
