/*
 * Sets up a complete run in memory and drives it from the test thread. A test fills in the model
 * script, the tools and the journal, then either calls run_to_end() or builds an agent and a
 * control itself and passes them to start() to act while the run is going. The ports are shared
 * pointers, so the test reads afterwards what the run wrote to the same journal.
 */
#pragma once
// A whole run on the in-memory ports: the agent over the fake journal, model, policy and host, a
// manual clock, and the run started through the run loop from the test thread.

#include <memory>
#include <string>
#include <vector>

#include "fakes.hpp"
#include "kovra/agent_core/run_loop.hpp"
#include "kovra/base/async/runtime.hpp"

namespace kovra::agent_core::testing {

// The harness must outlive the run it starts, because the log callback writes into it. Being the
// first member, the runtime is destroyed last.
struct RunHarness {
  async::Runtime runtime{async::RuntimeOptions{.threads = 4, .blocking_threads = 1}};
  std::shared_ptr<fakes::FakeJournal> journal = std::make_shared<fakes::FakeJournal>();
  std::shared_ptr<fakes::FakeModel> model = std::make_shared<fakes::FakeModel>();
  std::shared_ptr<fakes::FakePolicy> policy = std::make_shared<fakes::FakePolicy>();
  std::shared_ptr<fakes::FakeHost> host = std::make_shared<fakes::FakeHost>();
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::vector<std::shared_ptr<ports::Tool>> tools;
  ports::RunRecord run = fakes::run_record();
  std::vector<std::string> logged;  // failures the run wrote to its log

  RunHarness() {
    // Budget figures expected by the tests are worked out from these two settings.
    run.input.prompt = "hello";
    run.input.settings.context_window = 8192;
    run.input.settings.max_output_tokens = 1024;
  }

  // Built on demand, so tools must be assigned before this call. A failed build throws, which
  // fails the test.
  engine::Agent agent() {
    auto built = engine::Agent::create(journal, model, policy, tools);
    if (!built) throw std::runtime_error(built.error().message);
    built->set_host(host);
    return std::move(built).value();
  }

  engine::RunServices services() {
    engine::RunServices out;
    out.dispatch.clock = clock;
    // Called from the run's task without a lock, so read the list after joining the run.
    out.log = [this](std::string_view, const Error& failure) { logged.push_back(failure.message); };
    return out;
  }

  // Everything is taken by value, so the coroutine frame keeps the agent and the services alive
  // for as long as the run needs them.
  static async::Task<Result<void>> run_agent(engine::Agent agent, engine::RunControl control,
                                             engine::RunServices services) {
    co_return co_await agent.run(std::move(control), services);
  }

  // Records the run with the person's request and starts it; the run's answer arrives later.
  async::JoinHandle<Result<void>> start(engine::Agent agent, engine::RunControl control) {
    // The run and its request have to be in the journal before the spawn, as the run may begin on
    // another thread at once.
    journal->add_run(run);
    journal->add_request(run.id, run.session_id, agent_types::context::Message::from_text("user", run.input.prompt));
    return async::spawn(runtime.executor(), run_agent(std::move(agent), std::move(control), services()));
  }

  Result<void> run_to_end() {
    auto built = agent();
    auto control = built.control_generation(run.id, 0);
    auto handle = start(built, control);
    auto joined = handle.join_blocking(std::chrono::seconds(60));
    if (!joined) {
      // A run that hangs ends the whole test process, since returning would destroy a harness the
      // run is still using.
      std::fprintf(stderr, "run did not end: hang\n");
      std::abort();
    }
    // An exception inside the task is thrown again here; an error the run returned is handed to
    // the caller as a result.
    if (!joined->ok()) std::rethrow_exception(joined->exception());
    return std::move(*joined).value();
  }

  // An empty optional means that the status was recorded without a code, as for a completed run.
  std::optional<std::string> status_code() {
    std::lock_guard lock(journal->mutex);
    return journal->statuses.at(run.id);
  }
  std::string status() {
    std::lock_guard lock(journal->mutex);
    return journal->runs.at(run.id).status;
  }
};

inline ports::ModelResponse answer(agent_types::context::Message message, bool truncated = false) {
  ports::ModelResponse r;
  r.message = std::move(message);
  r.truncated = truncated;
  return r;
}

}  // namespace kovra::agent_core::testing
