#pragma once
// A package refusal as a Studio method's reply carries it. The package library keeps a lower
// layer's cause among the error's params, which the reply would take for a service error's own
// code and params; the reply gets the sentence alone and the cause goes to the log.

#include "kovra/base/result.hpp"

namespace kovra::runtime::studios {

Error reply_failure(const Error& failure);

}  // namespace kovra::runtime::studios
