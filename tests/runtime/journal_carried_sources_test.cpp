// What a collection of original requests leaves for the next one over the same conversation, on
// the real store: every statement that rewrites or deletes transcript rows (a fork's renamed
// copies, recovery's expired screenshots, a report run's first row, a deletion) changes the
// conversation's transcript revision, and the next turn's collection then equals the one a fresh
// runtime, which keeps nothing, makes.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/agent_core/request_sources.hpp"
#include "kovra/agent_core/source_memory.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/store/connection_state.hpp"
#include "kovra/runtime/store/conversations.hpp"
#include "kovra/runtime/store/recovery.hpp"
#include "runtime/journal_test_support.hpp"

namespace kovra::runtime::journal {
namespace {

using namespace kovra::runtime::journal::testing;
using agent_core::request_sources::RequestSources;
using agent_core::request_sources::SourceMemory;

constexpr std::string_view kSupervisedScope = R"({"version":3,"revision":1,"mode":"supervised"})";

struct CarriedFixture : JournalFixture {
  store::StartedRun first = start("req-0");
  std::string conversation = first.conversation_id;
  std::string active;  // the run whose turn collects
  agent_core::budget::ContextBudget budget;

  // Forty more requests, each its own completed run, and then the run whose turns collect: more
  // rows than the turn's first page holds.
  CarriedFixture() {
    agent_types::settings::Settings settings;
    settings.provider = "local";
    settings.model = "m1";
    settings.context_window = 200000;
    settings.max_output_tokens = 8192;
    budget = *agent_core::budget::ContextBudget::make(settings, "", {});
    finish(first.run_id);
    for (int i = 1; i <= 40; ++i) finish(start_in("req-" + std::to_string(i), "Question number " + std::to_string(i)));
    active = start_in("req-active", "The question now");
  }

  std::string start_in(const std::string& request, const std::string& prompt) {
    auto guard = lock_for_test(*db->store);
    store::RunOptions options;
    options.settings.model = "m1";
    options.permissions = json::parse(kSupervisedScope).value();
    auto started = store::start_run(guard, conversation, request, "fp", prompt, options, {});
    if (!started) throw std::runtime_error(started.error().message);
    return started->run_id;
  }
  void finish(const std::string& run_id) {
    if (!run(journal->run_status(run_id, "completed", std::nullopt))) throw std::runtime_error("finish " + run_id);
  }
  void exec(const std::string& sql) {
    auto guard = lock_for_test(*db->store);
    if (!guard.connection().exec(sql)) throw std::runtime_error(sql);
  }
  std::uint64_t revision(const std::string& of) {
    auto guard = lock_for_test(*db->store);
    return guard.state().counters->transcripts().of(of);
  }

  // A turn's collection as the engine makes it: the turn's first read takes one page and the states
  // of the memory's runs that can still change; a run that no longer exists has no inputs.
  std::shared_ptr<const RequestSources> collect(const std::string& in, const std::string& run_id,
                                                std::shared_ptr<const SourceMemory> memory) {
    ports::TurnReads reads;
    reads.source_pages = 1;
    if (memory) reads.states_of = memory->unsettled_runs();
    ports::TurnInputs inputs;
    if (auto read = this->run(journal->turn_inputs(in, run_id, reads))) {
      inputs = std::move(*read);
    } else {
      inputs.sources =
          this->run(journal->request_sources_with_states(in, std::nullopt, ports::kTurnSourcePage)).value();
    }
    auto got = this->run(agent_core::request_sources::collect(std::move(inputs.run_requests), journal, in, run_id,
                                                              budget, nullptr, std::move(inputs.sources),
                                                              std::move(memory), std::move(inputs.states)));
    if (!got) throw std::runtime_error(got.error().message);
    return *got;
  }
};

void expect_same_list(const std::vector<agent_types::context::SequencedMessage>& carried,
                      const std::vector<agent_types::context::SequencedMessage>& fresh) {
  ASSERT_EQ(carried.size(), fresh.size());
  for (std::size_t i = 0; i < carried.size(); ++i) {
    EXPECT_EQ(carried[i].sequence, fresh[i].sequence);
    EXPECT_EQ(carried[i].message, fresh[i].message);
  }
}

// What the collection puts into the request, and how it costs it.
void expect_same(const RequestSources& carried, const RequestSources& fresh) {
  EXPECT_EQ(carried.description, fresh.description);
  EXPECT_EQ(carried.envelope, fresh.envelope);
  expect_same_list(carried.entries, fresh.entries);
  expect_same_list(carried.historical, fresh.historical);
  expect_same_list(carried.lifecycle, fresh.lifecycle);
  EXPECT_EQ(*carried.pinning.texts, *fresh.pinning.texts);
  EXPECT_EQ(carried.pinning.pairs, fresh.pinning.pairs);
}

// A new conversation id whose transcript revision is not the one of `conversation`: two
// conversations may share a revision (a fresh read for both, never a stale one), so a change of the
// new one could otherwise end the other's memory too.
std::string apart_from(const std::string& conversation) {
  for (;;) {
    std::string id = uuid::v4();
    store::TranscriptRevisions probe;
    probe.advance(id);
    if (probe.of(conversation) == 0) return id;
  }
}

TEST(JournalCarriedSources, EveryRewriteOfTranscriptRowsEndsTheMemory) {
  struct Case {
    const char* name;
    // Changes the store after the first collection; answers the conversations a turn then
    // collects over, the first being the one the memory was made of, with the run of each.
    std::function<std::vector<std::pair<std::string, std::string>>(CarriedFixture&)> change;
    bool rewrites;  // changes or deletes rows of the memory's conversation
  };
  const std::vector<Case> cases = {
      {"a request appended",
       [](CarriedFixture& fx) {
         fx.finish(fx.active);
         fx.active = fx.start_in("req-next", "One more question");
         return std::vector<std::pair<std::string, std::string>>{{fx.conversation, fx.active}};
       },
       false},
      {"a fork, whose copies are renamed in the new conversation",
       [](CarriedFixture& fx) {
         const std::string output = uuid::v4();
         fx.exec("INSERT INTO tool_outputs VALUES('" + output + "','" + fx.conversation + "','" + fx.active +
                 "','kept')");
         fx.exec("INSERT INTO transcript(conversation_id,run_id,kind,payload,created_at) VALUES('" + fx.conversation +
                 "','" + fx.active + R"(','message','{"role":"tool","parts":[{"kind":"result","id":"c1","value":"as )" +
                 output + R"("}]}','t'))");
         const std::string target = apart_from(fx.conversation);
         if (!fx.run(fx.journal->fork_conversation(fx.conversation, target))) throw std::runtime_error("fork");
         const std::string copy = fx.rows("SELECT id FROM runs WHERE conversation_id='" + target + "' AND "
                                          "client_request_id LIKE '%" + fx.active + "'").at(0);
         return std::vector<std::pair<std::string, std::string>>{{fx.conversation, fx.active}, {target, copy}};
       },
       false},
      {"recovery expiring an earlier request's screenshot",
       [](CarriedFixture& fx) {
         auto guard = lock_for_test(*fx.db->store);
         auto recovered = store::recover_at_startup(guard);
         if (!recovered) throw std::runtime_error(recovered.error().message);
         return std::vector<std::pair<std::string, std::string>>{{fx.conversation, fx.active}};
       },
       true},
      {"a report run's first row becoming its report",
       [](CarriedFixture& fx) {
         agent_core::agents::SpawnRequest request;
         request.parent_run = fx.active;
         request.parent_invocation = "inv-scout";
         request.name = "scout";
         request.max_depth = 1;
         request.max_children = 20;
         request.input.session_id = uuid::v4();
         request.input.request_id = "spawn-scout";
         request.input.prompt = "Look around";
         request.input.settings.model = "m1";
         request.input.grant.revision = 1;
         request.input.grant.principal = "desktop";
         request.input.grant.scope = json::parse(kSupervisedScope).value();
         auto spawned = fx.run(fx.journal->spawn_agent(fx.conversation, request));
         if (!spawned) throw std::runtime_error(spawned.error().message);
         fx.finish(fx.active);
         fx.finish(spawned->run.id);
         agent_types::RunInput next = request.input;
         next.session_id = fx.conversation;
         next.request_id = "x";
         auto woken = fx.run(fx.journal->consume_reports(next));
         if (!woken || !*woken) throw std::runtime_error("no report run");
         fx.active = (*woken)->id;
         return std::vector<std::pair<std::string, std::string>>{{fx.conversation, fx.active}};
       },
       true},
      {"a deletion",
       [](CarriedFixture& fx) {
         fx.finish(fx.active);
         auto guard = lock_for_test(*fx.db->store);
         if (!store::delete_conversation(guard, fx.conversation)) throw std::runtime_error("delete");
         return std::vector<std::pair<std::string, std::string>>{{fx.conversation, fx.active}};
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CarriedFixture fx;
    // An earlier request with a screenshot older than the retention keeps, for recovery to expire.
    fx.exec(R"(UPDATE transcript SET payload='{"role":"user","parts":[{"kind":"text","text":"Look"},)"
            R"({"kind":"image","mime":"image/png","data":"AAAA"}]}', created_at=strftime('%Y-%m-%dT%H:%M:%fZ',)"
            R"('now','-8 days') WHERE sequence=(SELECT MIN(sequence) FROM transcript WHERE run_id=(SELECT id FROM )"
            R"(runs WHERE client_request_id='req-7')))");
    const auto warm = fx.collect(fx.conversation, fx.active, nullptr);
    const auto memory = warm->memory;
    ASSERT_NE(memory, nullptr);
    const std::uint64_t before = fx.revision(fx.conversation);
    const auto turns = c.change(fx);
    EXPECT_EQ(fx.revision(fx.conversation) != before, c.rewrites);
    for (const auto& [in, run_id] : turns) {
      SCOPED_TRACE(in == fx.conversation ? "the memory's conversation" : "another conversation");
      const bool own = in == fx.conversation;
      const auto carried = fx.collect(in, run_id, own ? memory : nullptr);
      const auto fresh = fx.collect(in, run_id, nullptr);
      expect_same(*carried, *fresh);
      // Taken as it was while nothing was rewritten: what was worked out of the earliest request.
      if (own && !fresh->entries.empty()) {
        const std::int64_t earliest = memory->rows.back().sequence;
        ASSERT_NE(carried->memory, nullptr);
        const auto kept = carried->memory->memos.find(earliest);
        EXPECT_EQ(kept != carried->memory->memos.end() && kept->second == memory->memos.at(earliest), !c.rewrites);
      }
    }
  }
}

}  // namespace
}  // namespace kovra::runtime::journal
