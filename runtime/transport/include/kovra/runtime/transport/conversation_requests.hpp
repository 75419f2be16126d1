#pragma once
// Small shapes of conversation requests that the dispatcher's handlers share: the notice data of a
// conversation update and the active run lookups of the registry.

#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/runtime/protocol/conversation_params.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::transport {

// {id} of the conversation, with `archived` for an archive whose payload carries one.
json::Object conversation_update_payload(std::string_view conversation_id,
                                         const protocol::ConversationUpdateParams& request);

// Lookups in the registry of active runs; the caller holds its lock. Each answers the run id with
// its entry.
using ActiveEntry = std::pair<const std::string, services::ActiveRun>;
ActiveEntry* active_run(services::ActiveRuns& runs, std::string_view run_id);
// The first entry, in the registry's order, of that conversation.
ActiveEntry* active_run_of(services::ActiveRuns& runs, std::string_view conversation_id);
// The entry when exactly one run is registered.
ActiveEntry* only_active_run(services::ActiveRuns& runs);

}  // namespace kovra::runtime::transport
