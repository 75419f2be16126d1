// The git install methods and the background inspection they start.

#include "kovra/runtime/skills/git_installs.hpp"

#include "kovra/agent_skills/git_import.hpp"
#include "kovra/agent_skills/registry_store.hpp"
#include "kovra/base/base64.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/github/account.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/protocol/skill_params_codecs.hpp"
#include "kovra/runtime/rpc/params_reader.hpp"
#include "kovra/runtime/skills/skill_requests.hpp"
#include "kovra/runtime/skills/skill_service.hpp"
#include "kovra/runtime/store/skill_records.hpp"

namespace kovra::runtime::skills {
namespace {

using Services = std::shared_ptr<services::RuntimeServices>;
using Reply = Result<json::Value>;

// Chooses the access a fetch of the URL gets. Outside the prefix the answer is an empty optional
// and the account is not asked at all; the default prefix ends in a slash, so a host name that
// merely starts the same way does not match. A failed account lookup is passed on, which ends
// git_inspect before it takes a slot or writes a row.
async::Task<Result<std::optional<kovra::git::HttpAuth>>> authorization(std::shared_ptr<SkillService> skills,
                                                                        Services services, std::string url) {
  using Auth = std::optional<kovra::git::HttpAuth>;
  auto& service = *skills;
  if (!std::string_view(url).starts_with(service.github_prefix)) co_return Auth();
  Result<json::Value> account = json::Value(nullptr);
  if (service.github_account) {
    auto asking = service.github_account();
    account = co_await std::move(asking);
  } else {
    auto asking = mcp::vault_call(service.mcp, "github.read", "github", json::Value(nullptr));
    account = co_await std::move(asking);
  }
  if (!account) co_return account.error();
  const bool helpers = github::account::machine_allowed(*account);
  // The same token the Studio installs read with: saved, else the machine's sign-in when allowed.
  auto resolving = github::account::resolve_token(services->github, *account);
  auto resolved = co_await std::move(resolving);
  std::optional<std::string> token;
  // A token that cannot be resolved is no failure: it stays empty, and github_auth then starts
  // from anonymous access. The text is copied out before the reset below, because the view reads
  // from what the resolved value holds.
  if (resolved) token.emplace(resolved->token->view());
  resolved.reset();
  auto auth = github_auth(token, helpers, service.github_prefix);
  // github_auth takes its token by value and wipes only that copy, so this one has to be wiped
  // here, ahead of both returns.
  if (token) crypto::wipe(*token);
  if (!auth) co_return auth.error();
  co_return Auth(std::move(*auth));
}

// Gives back one of the kMaxRunningInspections slots. It takes the lock itself, so a caller must
// not hold it; an id that is not in the map changes nothing.
void forget_operation(InstallOperations& operations, const std::string& id) {
  std::lock_guard guard(operations.lock);
  operations.running.erase(id);
}

// What one background inspection needs, held by value because the task goes on after the request
// that started it has been answered. The token is the one also put in the running map, which is
// how git_cancel reaches the task.
struct Inspection {
  std::string url;
  std::optional<std::string> reference;
  std::optional<kovra::git::HttpAuth> auth;
  std::string operation_id;
  async::CancellationToken token;
};

// Runs with nobody awaiting it, so the outcome travels through the install row, where
// git_operation reads it. Success, failure and cancellation all take the same way out: settle the
// row, then free the slot. The shared pointers are taken by value to keep both services alive
// across the awaits.
async::Task<void> inspect_task(std::shared_ptr<SkillService> skills, Services services, Inspection inspection) {
  const auto& service = *skills;
  const auto executor = co_await boost::asio::this_coro::executor;
  kovra::git::GitContext context{async::steady_clock(executor), services->blocking, service.environment};
  auto result = co_await agent_skills::git::inspect(context, inspection.url, inspection.reference,
                                                    std::move(inspection.auth), service.staging_dir,
                                                    agent_skills::git::inspection_limits(), inspection.token);
  std::string status = "ready";
  std::string payload;
  if (result) {
    payload = result->to_json();
  } else {
    // The token decides the word, not the error: a failure after a cancel is "cancelled", whatever
    // went wrong. An inspection that succeeds although a cancel came late is still "ready". The
    // payload holds only a code here, which git_operation hands out as its error.
    status = inspection.token.is_cancelled() ? "cancelled" : "failed";
    payload =
        json::to_string(json::Value(json::Object{{"code", std::string(agent_skills::error_text(result.error()))}}));
  }
  // The status is copied, not moved, since the warning below still needs it.
  auto update = [id = inspection.operation_id, status, payload = std::move(payload)](store::Store::Locked& store) {
    return store::skill_records::settle_install(store.connection(), id, status, payload);
  };
  auto written = co_await store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(update));
  // No caller is left to receive this failure, so it goes to the log and the task carries on to
  // free its slot.
  if (!written) {
    logging::event(logging::Level::warn, json::Object{{"event", "skill_install_unrecorded"}, {"status", status}});
  }
  // Comes after the attempt to store the outcome, so the inspection counts against the limit, and
  // can be found by git_cancel, until then.
  forget_operation(*service.install_operations, inspection.operation_id);
}

}  // namespace

// Without a token the result is anonymous access for the prefix. With one, it is a Basic
// authorization header: the token "abc" becomes the base64 form of "x-access-token:abc".
Result<kovra::git::HttpAuth> github_auth(std::optional<std::string> token, bool credential_helpers,
                                         std::string_view prefix) {
  Result<kovra::git::HttpAuth> auth = kovra::git::HttpAuth::anonymous(prefix);
  if (token) {
    std::string credentials = "x-access-token:" + *token;
    std::string header = "Authorization: Basic " + base64::encode(credentials);
    auth = kovra::git::HttpAuth::make(prefix, header);
    // Base64 can be reversed, so the header gives the token away as much as the plain text does.
    // All three are wiped before the result is tested, so a failed make passes through here too.
    crypto::wipe(credentials);
    crypto::wipe(header);
    crypto::wipe(*token);
  }
  if (!auth) return auth;
  // Set with or without a token, so anonymous access can still use the machine's credential
  // helpers when the account allows it.
  auth->credential_helpers = credential_helpers;
  return auth;
}

// Answers as soon as the operation's row exists; the fetch goes on in inspect_task and is followed
// through git_operation. The order is access, slot, row, task, and each step that fails leaves
// nothing of the later ones behind.
async::Task<Reply> git_inspect(std::shared_ptr<SkillService> service, Services services, json::Value params) {
  auto read = rpc::read_params<protocol::SkillGitInspectParams>(params);
  if (!read) co_return read.error();
  auto auth = co_await authorization(service, services, read->url);
  if (!auth) co_return auth.error();
  auto& operations = *service->install_operations;
  const std::string id = uuid::v4();
  // The end of input stops inspections with everything else no run owns.
  auto token = services->shutdown.child();
  {
    // Count and insert share one lock, or two requests could both take the last slot. With a limit
    // of 2, a third inspection is refused before any row is written. The block ends the lock ahead
    // of the next await.
    std::lock_guard guard(operations.lock);
    if (operations.running.size() >= kMaxRunningInspections) co_return Error::coded("skill_install_busy");
    operations.running.emplace(id, token);
  }
  auto insert = [id](store::Store::Locked& store) {
    return store::skill_records::begin_install(store.connection(), id);
  };
  // The row has to be there before the task starts, because the task reports by settling that id.
  auto inserted = co_await store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(insert));
  if (!inserted) {
    // No task will run to free the slot, so it is freed here; otherwise it would stay taken for
    // the life of the process.
    forget_operation(operations, id);
    co_return inserted.error();
  }
  Inspection inspection{read->url, read->reference, std::move(*auth), id, token};
  const auto executor = co_await boost::asio::this_coro::executor;
  (void)async::spawn(executor, inspect_task(std::move(service), services, std::move(inspection)));
  json::Object reply{{"operation_id", id}, {"status", "fetching"}};
  co_return reply;
}

// Every answer has the same five members, null where nothing is known. A failed inspection with
// the payload {"code": "x"} gives status "failed", error "x" and null for the other three.
async::Task<Reply> git_operation(Services services, json::Value params) {
  auto read = rpc::read_params<protocol::SkillOperationParams>(params);
  if (!read) co_return read.error();
  auto get = [id = read->operation_id](store::Store::Locked& store) -> Reply {
    KOVRA_TRY(const auto found, store::skill_records::install(store.connection(), id));
    if (!found) return Error::coded("no_row", kNoRow);
    json::Object reply{{"status", found->status}, {"commit", nullptr}, {"candidates", nullptr},
                       {"diagnostics", nullptr}, {"error", nullptr}};
    if (!found->payload) return reply;
    auto payload = json::parse(*found->payload);
    // A payload that cannot be read still lets the caller see the status, with the other members
    // null.
    if (!payload || !payload->is_object()) return reply;
    const auto& object = payload->get_object();
    if (const auto* commit = object.if_contains("commit")) reply["commit"] = *commit;
    if (const auto* candidates = object.if_contains("candidates"); candidates != nullptr && candidates->is_array()) {
      // The stored candidates are cut down to path and catalog descriptor, the part the app shows
      // for choosing.
      reply["candidates"] = operation_candidates(candidates->get_array());
    }
    if (const auto* diagnostics = object.if_contains("diagnostics")) reply["diagnostics"] = *diagnostics;
    if (const auto* code = object.if_contains("code"); code != nullptr && code->is_string()) reply["error"] = *code;
    return reply;
  };
  co_return co_await store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(get));
}

// Only signals the token: the row turns to "cancelled" later, when inspect_task ends with a
// failure. An id that is unknown or already finished gets the same answer.
async::Task<Reply> git_cancel(std::shared_ptr<SkillService> service, Services, json::Value params) {
  auto read = rpc::read_params<protocol::SkillOperationParams>(params);
  if (!read) co_return read.error();
  auto& operations = *service->install_operations;
  {
    std::lock_guard guard(operations.lock);
    if (auto it = operations.running.find(read->operation_id); it != operations.running.end()) it->second.cancel();
  }
  json::Object reply{{"cancelled", true}};
  co_return reply;
}

// Installs from the payload the inspection stored, so nothing is fetched again. All picked skills
// go through one transaction job.
async::Task<Reply> git_install(Services services, json::Value params) {
  auto read = rpc::read_params<protocol::SkillGitInstallParams>(params);
  if (!read) co_return read.error();
  auto install = [services, request = *read](store::Store::Locked& store) -> Reply {
    if (!services::lock_service(services->run_control)) return Error::coded(kRunActive);
    auto& db = store.connection();
    KOVRA_TRY(const auto ready, store::skill_records::ready_install_payload(db, request.operation_id));
    if (!ready) return Error::coded("no_row", kNoRow);
    KOVRA_TRY(auto result, agent_skills::git::GitResult::from_json(*ready));
    std::vector<const agent_skills::git::GitCandidate*> picked;
    for (const auto& candidate : result.candidates) {
      const auto& id = candidate.revision.descriptor.id;
      if (std::find(request.skill_ids.begin(), request.skill_ids.end(), id) != request.skill_ids.end()) {
        picked.push_back(&candidate);
      }
    }
    // The counts must agree, so a partial choice is refused before the first install. Asking for a
    // and b when only a was found picks 1 of 2; asking for a twice also picks 1 of 2.
    if (picked.empty() || picked.size() != request.skill_ids.size()) return Error::coded("skill_selection_invalid");
    for (const auto* candidate : picked) {
      const auto& id = candidate->revision.descriptor.id;
      KOVRA_TRY_VOID(agent_skills::sqlite::install_in_transaction(db, kSkillScope, candidate->revision));
      // The URL and reference kept here are what skill_update inspects again later.
      KOVRA_TRY_VOID(store::skill_records::record_git_origin(db, id, result.url, result.reference));
    }
    return json::Object{{"installed", request.skill_ids.size()}};
  };
  auto reply =
      co_await store::run_job(services::store_jobs(*services), store::JobKind::transaction, std::move(install));
  if (!reply) co_return agent_skills::pass_on(reply.error());
  co_return reply;
}

}  // namespace kovra::runtime::skills
