// Readers and writers of the records declared in run_params.hpp.

#include "kovra/runtime/protocol/params.hpp"
#include "kovra/runtime/protocol/run_params_codecs.hpp"
#include "params_impl.hpp"

namespace kovra::runtime::protocol {

KOVRA_PROTOCOL_RECORD(RunStartParams)
KOVRA_PROTOCOL_RECORD(ResumeRun)
KOVRA_PROTOCOL_RECORD(RunIdParams)
KOVRA_PROTOCOL_RECORD(RunModelParams)
KOVRA_PROTOCOL_RECORD(RunLookupParams)
KOVRA_PROTOCOL_RECORD(RunInputParams)
KOVRA_PROTOCOL_RECORD(RunGrantParams)
KOVRA_PROTOCOL_RECORD(AfterParams)

}  // namespace kovra::runtime::protocol
