#pragma once
// Questions a run puts to the person: the "request_user" tool asks for what the agent must not do
// or guess (a login, a password, a file choice). While the question is open the run is
// "waiting_user" and the app is told with `user.required`; the call ends once the person's reply
// is queued as the run's steering or follow-up input, which the run then reads as its next input.

#include <memory>
#include <string>

#include "kovra/agent_core/ports.hpp"
#include "kovra/base/json.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::run_host {

inline constexpr std::string_view kWaitingForYou = "Chờ bạn phản hồi";

// What the "request_user" tool answers: the question for the person, nothing done.
json::Value question_data(const json::Value& arguments);

// Puts `prompt` (null for none) to the person and waits until a reply is queued as the run's input;
// the run is "waiting_user" meanwhile, and afterwards the mark that its question got its reply is
// written. The call's deadline stands still while the person answers. Cancelling the call ends the
// wait with "__cancelled" and no mark.
agent_core::ports::Task<Result<void>> ask_person(std::shared_ptr<services::RuntimeServices> services,
                                                 std::string conversation_id, std::string run_id, json::Value prompt,
                                                 agent_core::ports::ExecuteContext context);

}  // namespace kovra::runtime::run_host
