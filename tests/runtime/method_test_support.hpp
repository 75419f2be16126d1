#pragma once
// A services record over a real state database, the dispatcher to call methods through, and the
// rows a run needs, for the tests of the run and approval methods.

#include <gtest/gtest.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/program/services_assembly.hpp"
#include "kovra/runtime/transport/dispatch.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::testing {

struct MethodFixture {
  MethodFixture() {
    services = program::assemble_services(
        {{}, runtime.blocking_executor(), runtime.executor(),
         std::make_shared<store::Store>(store::testing::open_state(dir / "state.sqlite"))});
    subsystems = program::assemble_subsystems(services, runtime.executor());
  }
  ~MethodFixture() { runtime.stop(); }

  // The compact result, or "code: message" of the failure.
  std::string call(std::string method, json::Value params = json::Object{}) {
    auto outcome = runtime.block_on(transport::dispatch(services, subsystems, std::move(method), std::move(params)));
    if (outcome) return json::to_string(*outcome);
    return outcome.error().code + ": " + outcome.error().message;
  }

  void exec(const std::string& sql) {
    auto guard = lock_for_test(*services->store);
    auto done = guard.connection().exec(sql);
    if (!done) ADD_FAILURE() << done.error().message << " in " << sql;
  }

  std::vector<std::string> rows(std::string_view sql) {
    auto guard = lock_for_test(*services->store);
    return store::testing::rows_of(guard.connection(), sql);
  }

  // A run of conversation `conversation` with `status` and a stored request.
  void add_run(const std::string& id, const std::string& status, const std::string& conversation = "c",
               const std::string& payload = R"({"permissions":{"revision":1}})",
               const std::string& provider = "openai") {
    exec("INSERT OR IGNORE INTO conversations VALUES('" + conversation + "','t','x','x',NULL);"
         "INSERT INTO runs(id,conversation_id,client_request_id,fingerprint,status,provider,model,created_at) "
         "VALUES('" + id + "','" + conversation + "','q-" + id + "','f','" + status + "','" + provider + "','m','x');"
         "INSERT INTO run_configurations(run_id,payload) VALUES('" + id + "','" + payload + "');");
  }

  // Registers `id` as running, as the run's launch does.
  services::ActiveRun& activate(const std::string& id, const std::string& conversation = "c") {
    std::lock_guard held(services->run_control.active_runs.lock);
    return services->run_control.active_runs.runs.emplace(id, services::ActiveRun(conversation, {})).first->second;
  }

  store::testing::TempDir dir;
  async::Runtime runtime{async::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  std::shared_ptr<services::RuntimeServices> services;
  std::shared_ptr<const session::Subsystems> subsystems;
};

}  // namespace kovra::runtime::testing
