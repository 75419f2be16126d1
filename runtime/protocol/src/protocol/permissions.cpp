// Readers and writers of the records declared in permissions.hpp.

#include "kovra/runtime/protocol/params.hpp"
#include "kovra/runtime/protocol/permissions_codecs.hpp"
#include "params_impl.hpp"

namespace kovra::runtime::protocol {

KOVRA_PROTOCOL_RECORD(Permissions)

}  // namespace kovra::runtime::protocol
