// The engine run of one hosted run: the run's project and tool families, its skills bound (or
// carried over from the run it resumes), the agent over the runtime's ports, the maintenance
// prompt, and the drive to the end. Cancelling the run's token interrupts the engine through its
// own token, so the engine ends the run in order.

#include "kovra/runtime/session/engine_run.hpp"

#include "kovra/agent_core/builtin_tools.hpp"
#include "kovra/agent_core/run_loop.hpp"
#include "kovra/agent_core/tool_search.hpp"
#include "kovra/agent_skills/registry_store.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/model_port/model_port.hpp"
#include "kovra/runtime/run_host/runtime_host.hpp"
#include "kovra/runtime/session/agents.hpp"
#include "kovra/runtime/session/prepared_start.hpp"
#include "kovra/runtime/session/run_skills.hpp"
#include "kovra/runtime/session/runs.hpp"
#include "kovra/runtime/session/studio_preload.hpp"
#include "kovra/runtime/skills/skill_requests.hpp"
#include "kovra/runtime/store/activity_records.hpp"
#include "kovra/runtime/store/run_configurations.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "kovra/runtime/store/studio_drafts.hpp"
#include "kovra/runtime/store/transcript.hpp"
#include "kovra/tools_computer/helper_locator.hpp"

namespace kovra::runtime::session {
namespace {

void log_run_failure(std::string_view run_id, const Error& failure) {
  json::Object fields;
  fields["event"] = "run_failure_unrecorded";
  fields["run"] = run_id;
  fields["error"] = failure.message;
  logging::event(logging::Level::warn, std::move(fields));
}

// What the run's configuration says about the run; a run without one cannot be hosted.
struct RunFacts {
  json::Value configuration;
  json::Value project;
  agent_types::settings::Settings settings;
  protocol::Permissions permissions;
  std::optional<std::string> resume_run_id;
  bool maintenance = false;
};

Result<RunFacts> run_facts(store::Store::Locked& store, std::string_view run_id) {
  KOVRA_TRY(const auto stored, store::run_configuration_text(store.connection(), run_id));
  if (!stored) return Error::coded("run_configuration_missing", "Run configuration was not found.");
  RunFacts facts;
  KOVRA_TRY(facts.configuration, json::parse(*stored));
  const auto* object = facts.configuration.if_object();
  if (object == nullptr) return Error::coded("run_configuration_invalid", "Run configuration is not an object.");
  if (const auto* project = object->if_contains("project")) facts.project = *project;
  if (const auto* settings = object->if_contains("settings")) {
    KOVRA_TRY(facts.settings, agent_types::settings::Settings::from_value(*settings));
  }
  KOVRA_TRY(const auto permissions, store::run_permissions(store.connection(), run_id));
  KOVRA_TRY(facts.permissions, run_host::read_permissions(permissions));
  if (const auto* resume = object->if_contains("resume_run_id"); resume != nullptr && resume->is_string()) {
    facts.resume_run_id = std::string(resume->get_string());
  }
  if (const auto* flag = object->if_contains("maintenance"); flag != nullptr) {
    facts.maintenance = (flag->is_bool() && flag->get_bool()) || (flag->is_int64() && flag->get_int64() != 0);
  }
  return facts;
}

// Families and skills, under one hold of the store. The skills of a trusted project folder are
// installed first and are the only project skills the run may be offered; Studio skills come from
// installed Studios.
Result<void> bind_skills(store::Store::Locked& store, std::string_view run_id, const RunFacts& facts,
                         const std::vector<agent_skills::SkillRevision>& project_skills) {
  std::vector<std::string> project_ids;
  for (const auto& revision : project_skills) {
    KOVRA_TRY_VOID(agent_skills::sqlite::install(store.connection(), kSkillScope, revision));
    project_ids.push_back(revision.descriptor.id);
  }
  FamilyInputs inputs;
  inputs.capabilities = store.state().capabilities;
  inputs.supports_vision = facts.settings.supports_vision;
  inputs.permissions = facts.permissions;
  inputs.helper_found = tools_computer::desktop_reachable;
  inputs.draft_for_root = [&store](const std::string& root) -> Result<bool> {
    KOVRA_TRY(const auto draft, store::studio_drafts::draft_for_root(store.connection(), root));
    return draft.has_value();
  };
  KOVRA_TRY(const auto families, tool_families(inputs));
  const auto studios = run_studios(facts.configuration);
  KOVRA_TRY(const auto installed, installed_skills(store, kSkillScope));
  const auto selected = select_skills(installed, project_ids, studios, families);
  return bind_selected(store, kSkillScope, run_id, selected, families);
}

// A blank maintenance prompt becomes the compaction request before the engine reads the run.
Result<void> settle_prompt(store::Store::Locked& store, std::string_view conversation_id, std::string_view run_id,
                           bool maintenance) {
  if (!maintenance) return ok();
  auto& db = store.connection();
  KOVRA_TRY(const auto first, store::first_run_message(db, run_id));
  std::string prompt;
  if (first) {
    KOVRA_TRY(auto message, agent_types::context::Message::from_json(first->payload));
    prompt = message.text_content();
  }
  const std::string begun = begin_prompt(prompt, true);
  if (begun == prompt) return ok();
  const auto message = store::user_message_payload(begun);
  if (!first) {
    KOVRA_TRY_VOID(store::append_transcript(db, conversation_id, run_id, "message", message));
    return ok();
  }
  const std::string payload = json::to_string(message);
  return store::replace_run_entry(db, run_id, first->sequence, payload);
}

// The preparation's store work: the run's facts, its skills bound, the skills of the run it resumes
// carried over and a blank maintenance prompt settled.
Result<RunFacts> prepare_run(store::Store::Locked& store, std::string_view conversation_id, std::string_view run_id,
                             const std::vector<agent_skills::SkillRevision>& project_skills) {
  KOVRA_TRY(auto facts, run_facts(store, run_id));
  KOVRA_TRY_VOID(bind_skills(store, run_id, facts, project_skills));
  if (facts.resume_run_id) KOVRA_TRY_VOID(carry_over_skills(store, run_id, *facts.resume_run_id));
  KOVRA_TRY_VOID(settle_prompt(store, conversation_id, run_id, facts.maintenance));
  return facts;
}

// A fresh run's Studio skills, loaded before its first turn, each source shown as one activity.
async::Task<Result<void>> preload_skills(std::shared_ptr<services::RuntimeServices> services,
                                         std::string conversation_id, std::string run_id,
                                         std::optional<Result<PreloadPlan>> plan) {
  auto preloading = preload_studio_skills(services, run_id, std::move(plan));
  auto preloaded = co_await std::move(preloading);
  if (!preloaded) co_return preloaded.error();
  if (preloaded->empty()) co_return ok();
  auto record = [conversation_id, run_id, entries = std::move(*preloaded)](store::Store::Locked& store,
                                                                          store::EventFeed& feed) -> Result<void> {
    for (const auto& entry : entries) {
      std::string detail;
      for (const auto& name : entry.names) detail += (detail.empty() ? "" : ", ") + name;
      KOVRA_TRY_VOID(store::record_activity(store, feed, conversation_id, run_id, "studio", entry.label, detail));
    }
    return ok();
  };
  auto recording = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(record));
  co_return co_await std::move(recording);
}

}  // namespace

// The run's facts, and for a run that resumes none the Studio preload plan its bound skills give.
struct EngineOpening {
  RunFacts facts;
  std::optional<Result<PreloadPlan>> plan;
};

Result<std::shared_ptr<EngineOpening>> read_engine_opening(store::Store::Locked& store, std::string_view run_id) {
  KOVRA_TRY(auto facts, run_facts(store, run_id));
  auto out = std::make_shared<EngineOpening>(EngineOpening{std::move(facts), std::nullopt});
  if (!out->facts.resume_run_id) out->plan = read_preload_plan(store, run_id);
  return out;
}

Result<bool> bind_run_without_project(store::Store::Locked& store, std::string_view conversation_id,
                                      std::string_view run_id) {
  KOVRA_TRY(const auto facts, run_facts(store, run_id));
  if (!facts.project.is_null()) return false;
  KOVRA_TRY(const auto prepared, prepare_run(store, conversation_id, run_id, {}));
  (void)prepared;
  return true;
}

std::string begin_prompt(std::string_view prompt, bool maintenance) {
  if (maintenance && unicode::is_blank(prompt)) return std::string(kMaintenancePrompt);
  return std::string(prompt);
}

Result<agent_core::engine::Agent> new_agent(std::shared_ptr<services::RuntimeServices> services,
                                            std::shared_ptr<const Subsystems> subsystems,
                                            const std::string& conversation_id, const std::string& run_id,
                                            std::optional<std::string> resume_run_id,
                                            std::optional<bool> maintenance) {
  auto shared = services->hosting;
  // A prepared start the engine asks for is launched under the same subsystems.
  auto start_prepared = [subsystems](std::shared_ptr<services::RuntimeServices> live, std::string session_id,
                                     const async::Executor& executor) {
    spawn_prepared_start(std::move(live), subsystems, std::move(session_id), executor);
  };
  // So are the ends of the child runs the engine executes under this host.
  auto end_child = [subsystems](std::shared_ptr<services::RuntimeServices> live, agent_core::ports::RunRecord run,
                                Result<void> outcome) {
    return end_child_run(std::move(live), subsystems, std::move(run.session_id), std::move(run.id),
                         std::move(run.input.settings), std::move(outcome));
  };
  auto host = std::make_shared<run_host::RuntimeHost>(services, subsystems->mcp, subsystems->studios, conversation_id,
                                                      run_id, std::move(start_prepared), std::move(end_child));
  if (maintenance) host->know_maintenance(*maintenance);
  auto model = model_port::ModelPort::create(model_port::port_services(*services), conversation_id, run_id,
                                             std::move(resume_run_id));
  auto policy = std::make_shared<run_host::RuntimePolicy>(services, host->tool_specs());
  KOVRA_TRY(auto agent, agent_core::engine::Agent::create(shared->journal, model, policy, {},
                                                          agent_core::engine::builtin_tools()));
  agent.set_host(std::move(host));
  return agent;
}

agent_core::engine::RunServices run_services(std::shared_ptr<services::RuntimeServices> services) {
  agent_core::engine::RunServices base;
  base.dispatch.clock = services->hosting->clock;
  base.dispatch.tool_search = agent_core::tool_search::make_tool;
  base.log = log_run_failure;
  return agent_tools(std::move(services), std::move(base));
}

async::Task<Result<void>> run_engine(std::shared_ptr<services::RuntimeServices> services,
                                     std::shared_ptr<const Subsystems> subsystems, std::string conversation_id,
                                     std::string run_id, async::CancellationToken cancellation, bool bound,
                                     std::shared_ptr<EngineOpening> opening) {
  auto shared = services->hosting;
  if (auto session = services->credentials.managed_session()) shared->journal->set_provider_models(session->models);

  // A run whose skills were bound with its rows has nothing left to write before its Studio skills
  // are chosen: the choice is read with its facts, usually by the job that bound them.
  if (!bound || !opening) {
    auto read_facts = [run_id, bound](store::Store::Locked& store) -> Result<std::shared_ptr<EngineOpening>> {
      if (bound) return read_engine_opening(store, run_id);
      KOVRA_TRY(auto facts, run_facts(store, run_id));
      return std::make_shared<EngineOpening>(EngineOpening{std::move(facts), std::nullopt});
    };
    auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(read_facts));
    auto facts_read = co_await std::move(reading);
    if (!facts_read) co_return facts_read.error();
    opening = std::move(*facts_read);
  }
  RunFacts& read = opening->facts;
  // A project folder that can no longer be read gives the run no project skill; the run goes on.
  std::vector<agent_skills::SkillRevision> project_skills;
  if (!bound && !read.project.is_null()) {
    auto finding = skills::trusted_project_skills(services, read.project);
    auto found = co_await std::move(finding);
    if (found) {
      project_skills = std::move(*found);
    } else {
      log_run_failure(run_id, found.error());
    }
  }

  RunFacts facts = std::move(read);
  auto plan = std::move(opening->plan);
  if (!bound) {
    auto prepare = [conversation_id, run_id, project_skills](store::Store::Locked& store) {
      return prepare_run(store, conversation_id, run_id, project_skills);
    };
    auto preparing = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(prepare));
    auto prepared = co_await std::move(preparing);
    if (!prepared) co_return prepared.error();
    facts = std::move(*prepared);
  }

  if (!facts.resume_run_id) {
    auto preloading = preload_skills(services, conversation_id, run_id, std::move(plan));
    if (auto preloaded = co_await std::move(preloading); !preloaded) co_return preloaded.error();
  }

  auto built =
      new_agent(services, std::move(subsystems), conversation_id, run_id, facts.resume_run_id, facts.maintenance);
  if (!built) co_return built.error();
  auto agent = std::move(*built);

  auto control = agent.control_generation(run_id, 0);
  // The engine's token follows the run's: a stop or shutdown reaches the engine's own handling.
  auto engine_token = control.cancellation;
  auto bridge = cancellation.on_cancel([engine_token] { engine_token.cancel(); });

  const auto hosted = run_services(services);
  auto driven = agent.run(std::move(control), hosted);
  auto outcome = co_await std::move(driven);
  co_return outcome;
}

}  // namespace kovra::runtime::session
