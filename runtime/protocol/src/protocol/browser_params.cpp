// Readers and writers of the records declared in browser_params.hpp.

#include "kovra/runtime/protocol/browser_params_codecs.hpp"
#include "kovra/runtime/protocol/params.hpp"
#include "params_impl.hpp"

namespace kovra::runtime::protocol {

KOVRA_PROTOCOL_RECORD(BrowserConnectParams)
KOVRA_PROTOCOL_RECORD(ProcessStopParams)
KOVRA_PROTOCOL_RECORD(ProcessLogParams)

}  // namespace kovra::runtime::protocol
