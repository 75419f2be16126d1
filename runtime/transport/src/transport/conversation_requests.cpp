// Shapes of conversation requests shared by the handlers.

#include "kovra/runtime/transport/conversation_requests.hpp"

namespace kovra::runtime::transport {

json::Object conversation_update_payload(std::string_view conversation_id,
                                         const protocol::ConversationUpdateParams& request) {
  json::Object out;
  out["id"] = conversation_id;
  if (request.kind == protocol::ConversationUpdateKind::conversation_archive && request.payload.archived) {
    out["archived"] = *request.payload.archived;
  }
  return out;
}

ActiveEntry* active_run(services::ActiveRuns& runs, std::string_view run_id) {
  auto found = runs.runs.find(std::string(run_id));
  return found == runs.runs.end() ? nullptr : &*found;
}

ActiveEntry* active_run_of(services::ActiveRuns& runs, std::string_view conversation_id) {
  for (auto& entry : runs.runs) {
    if (entry.second.conversation_id == conversation_id) return &entry;
  }
  return nullptr;
}

ActiveEntry* only_active_run(services::ActiveRuns& runs) {
  return runs.runs.size() == 1 ? &*runs.runs.begin() : nullptr;
}

}  // namespace kovra::runtime::transport
