// Readers and writers of the records declared in provider_params.hpp.

#include "kovra/runtime/protocol/params.hpp"
#include "kovra/runtime/protocol/provider_params_codecs.hpp"
#include "params_impl.hpp"

namespace kovra::runtime::protocol {

KOVRA_PROTOCOL_RECORD(Settings)
KOVRA_PROTOCOL_RECORD(Capabilities)
KOVRA_PROTOCOL_RECORD(CredentialSaveParams)
KOVRA_PROTOCOL_RECORD(CredentialDeleteParams)
KOVRA_PROTOCOL_RECORD(ProviderModelsParams)
KOVRA_PROTOCOL_RECORD(ProviderCapabilitiesParams)
KOVRA_PROTOCOL_RECORD(ReasoningCapabilities)

}  // namespace kovra::runtime::protocol
