#pragma once
// Why a run start is refused before any run exists, and which providers a run may use.

#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"
#include "kovra/runtime/services/credentials.hpp"

namespace kovra::runtime::run_host {

// The run's provider is the managed service and no account is signed in.
Error kovra_credit_required();
// A resume names no conversation.
Error resume_conversation_required();

// `provider` first, then the providers with a stored key in byte order, then the managed service
// when an account is signed in; each once.
std::vector<std::string> usable_providers(const services::Credentials& credentials, std::string_view provider);

}  // namespace kovra::runtime::run_host
