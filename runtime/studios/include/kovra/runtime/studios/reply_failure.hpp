#pragma once
// A Studio failure carrying a lower cause (a package refusal, a builder failure) as a Studio
// method's reply carries it. The cause is kept among the error's params, which the reply would take
// for a service error's own code and params; the reply gets the text alone and the cause goes to
// the log.

#include "kovra/base/result.hpp"

namespace kovra::runtime::studios {

Error reply_failure(const Error& failure);

}  // namespace kovra::runtime::studios
