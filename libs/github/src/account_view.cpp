// The account view: which token is in use, whose it is, and what went wrong with it.

#include "kovra/github/account.hpp"
#include "kovra/github/failures.hpp"
#include "kovra/github/programs.hpp"

namespace kovra::github::account {
namespace {

json::Object machine_view(const GithubState& state, const json::Value& record) {
  const bool available = find_program(state.programs, "gh") || find_program(state.programs, "git");
  json::Object machine;
  machine["enabled"] = machine_allowed(record);
  machine["available"] = available;
  return machine;
}

json::Object view(bool connected, json::Value source, json::Value login, bool broad, json::Value problem,
                  json::Object machine) {
  json::Object out;
  out["connected"] = connected;
  out["source"] = std::move(source);
  out["login"] = std::move(login);
  out["broad"] = broad;
  out["problem"] = std::move(problem);
  out["machine"] = std::move(machine);
  return out;
}

}  // namespace

async::Task<json::Object> status(std::shared_ptr<GithubState> state, json::Value record) {
  auto machine = machine_view(*state, record);
  auto resolving = resolve_token(state, record);
  auto token = co_await std::move(resolving);
  if (!token) co_return view(false, nullptr, nullptr, false, nullptr, std::move(machine));
  const json::Value source(name(token->source));
  auto checking = check_token(state, token->token);
  auto checked = co_await std::move(checking);
  if (checked) co_return view(true, source, checked->login, checked->broad, nullptr, std::move(machine));

  const Error failure = machine_invalid(token, checked.error());
  const bool refused = failure.code == kTokenInvalid || failure.code == kMachineInvalid;
  json::Value login = nullptr;
  bool broad = false;
  if (!token->from_machine()) {
    const auto* object = record.if_object();
    if (const auto* stored = object == nullptr ? nullptr : object->if_contains("login")) login = *stored;
    const auto* stored_broad = object == nullptr ? nullptr : object->if_contains("broad");
    broad = stored_broad != nullptr && stored_broad->is_bool() && stored_broad->get_bool();
  }
  co_return view(!refused, source, std::move(login), broad, json::Value(failure.message), std::move(machine));
}

}  // namespace kovra::github::account
