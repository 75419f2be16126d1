// The GitHub account methods. Each reads the record first; a change writes the record whole, or
// removes it when it would hold nothing a fresh install does not. Vault values are never logged.

#include "kovra/runtime/github_account/github_account.hpp"

#include "kovra/github/token_check.hpp"
#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::github_account {
namespace {

using Reply = Result<json::Value>;
using github::account::machine_allowed;

constexpr std::string_view kRecord = "github";

async::Task<Reply> view_of(Services services, json::Value record) {
  auto building = github::account::status(services->github, std::move(record));
  co_return json::Value(co_await std::move(building));
}

// Saves `record`, or removes the stored one when it has no token and allows the machine's
// sign-in; answers the view of what is stored afterwards.
async::Task<Reply> store(Vault vault, Services services, json::Object record) {
  const bool says_nothing = !record.contains("token") && machine_allowed(json::Value(record));
  if (says_nothing) {
    auto clearing = mcp::vault_call(vault, "github.clear", std::string(kRecord), json::Value(nullptr));
    KOVRA_CO_TRY_VOID(co_await std::move(clearing));
    auto viewing = view_of(services, json::Value(nullptr));
    co_return co_await std::move(viewing);
  }
  auto saving = mcp::vault_call(vault, "github.save", std::string(kRecord), json::Value(record));
  KOVRA_CO_TRY_VOID(co_await std::move(saving));
  auto viewing = view_of(services, json::Value(std::move(record)));
  co_return co_await std::move(viewing);
}

}  // namespace

async::Task<Result<json::Value>> read_record(Vault vault) {
  auto reading = mcp::vault_call(vault, "github.read", std::string(kRecord), json::Value(nullptr));
  co_return co_await std::move(reading);
}

async::Task<Result<std::optional<github::account::ResolvedToken>>> read_token(Vault vault, Services services) {
  auto reading = read_record(std::move(vault));
  KOVRA_CO_TRY(auto record, co_await std::move(reading));
  auto resolving = github::account::resolve_token(services->github, std::move(record));
  co_return co_await std::move(resolving);
}

async::Task<Result<json::Value>> handle_account(Vault vault, Services services, json::Value /*params*/) {
  auto reading = read_record(vault);
  KOVRA_CO_TRY(auto record, co_await std::move(reading));
  auto viewing = view_of(services, std::move(record));
  co_return co_await std::move(viewing);
}

async::Task<Result<json::Value>> handle_set(Vault vault, Services services, json::Value params) {
  // The text is judged before anything else, so a refused token makes no vault line and no
  // request. The schema let only {token: text} through.
  KOVRA_CO_TRY(auto checked_text, github::account::token_text_check(params.at("token").get_string()));
  auto reading = read_record(vault);
  KOVRA_CO_TRY(auto stored, co_await std::move(reading));
  auto token = std::make_shared<const crypto::SecretBuffer>(std::move(checked_text));
  auto checking = github::account::check_token(services->github, token);
  KOVRA_CO_TRY(auto check, co_await std::move(checking));
  json::Object record;
  record["token"] = token->view();
  record["login"] = check.login;
  record["broad"] = check.broad;
  record["machine"] = machine_allowed(stored);
  auto storing = store(std::move(vault), std::move(services), std::move(record));
  co_return co_await std::move(storing);
}

async::Task<Result<json::Value>> handle_clear(Vault vault, Services services, json::Value /*params*/) {
  auto reading = read_record(vault);
  KOVRA_CO_TRY(auto stored, co_await std::move(reading));
  json::Object record;
  record["machine"] = machine_allowed(stored);
  auto storing = store(std::move(vault), std::move(services), std::move(record));
  co_return co_await std::move(storing);
}

async::Task<Result<json::Value>> handle_machine(Vault vault, Services services, json::Value params) {
  auto reading = read_record(vault);
  KOVRA_CO_TRY(auto stored, co_await std::move(reading));
  json::Object record = stored.is_object() ? stored.get_object() : json::Object{};
  record["machine"] = params.at("enabled").get_bool();
  auto storing = store(std::move(vault), std::move(services), std::move(record));
  co_return co_await std::move(storing);
}

}  // namespace kovra::runtime::github_account
