// The params readers' one failure.

#include "kovra/runtime/rpc/params_reader.hpp"

namespace kovra::runtime::rpc {

// The error type carries no chain of causes, and its params mark a service error: the decoder's
// description is not kept. Replies show only the sentence either way.
Error params_invalid(const Error& cause) {
  (void)cause;
  return Error::coded("params_invalid", kParamsInvalid);
}

}  // namespace kovra::runtime::rpc
