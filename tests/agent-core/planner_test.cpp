// The request planner: the message list it builds from a conversation, its failures, the cache
// that lets a later turn read only what is new, images and skills.

#include <gtest/gtest.h>

#include "kovra/agent_core/evidence.hpp"
#include "kovra/agent_core/kept_projections.hpp"
#include "kovra/agent_core/planner.hpp"
#include "kovra/agent_core/planner_steps.hpp"
#include "kovra/agent_core/planner_system.hpp"
#include "kovra/agent_core/request_sources.hpp"
#include "kovra/agent_types/json_codecs.hpp"
#include "kovra/agent_types/run_input.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/base/sha256.hpp"
#include "planner_store.hpp"
#include "scripted_compaction.hpp"

namespace kovra::agent_core {
namespace {

using agent_types::context::Message;
using agent_types::context::Part;
using planner::PlannedRequest;
using testing::PlannerStore;
using testing::ScriptedCompaction;

Message with_parts(std::string role, std::vector<Part> parts) {
  Message m;
  m.role = std::move(role);
  m.parts = std::move(parts);
  return m;
}

// One conversation, one run's turn: everything build_request takes, with the planner's defaults.
struct Planning {
  std::shared_ptr<PlannerStore> store = std::make_shared<PlannerStore>();
  std::shared_ptr<ScriptedCompaction> adapter = std::make_shared<ScriptedCompaction>();
  agent_types::settings::Settings settings;
  std::optional<Message> first;
  std::optional<Message> second;
  std::string run_id = "r2";
  std::string instructions = "Be brief.";
  bool force = false;
  async::CancellationToken token;
  planner::ProjectionCacheSlot cache;

  Planning() {
    settings.provider = "local";
    settings.model = "m";
    settings.context_window = 8000;
    settings.max_output_tokens = 1000;
  }

  Result<PlannedRequest> plan(std::optional<ports::TurnInputs> inputs = std::nullopt) {
    async::Runtime runtime;
    return runtime.block_on(planner::build_request(first, second, store, adapter, "conv", run_id, settings,
                                                   instructions, {}, {}, force, false, token, cache,
                                                   async::steady_clock(runtime.executor()), std::move(inputs)));
  }

  // The turn's inputs as a journal that reads ahead hands them over: the first request page, and
  // the first `pages` transcript pages after the summary's boundary (all of them to the empty last
  // one when there are fewer), the last with the marks. The store forgets these reads.
  ports::TurnInputs read_ahead(std::size_t pages) {
    async::Runtime runtime;
    ports::TurnInputs inputs;
    inputs.run_requests = store->own_inputs;
    inputs.skills = testing::read_skills(store->skills).value();
    inputs.summary = store->summary;
    inputs.checkpoint = store->stored_checkpoint;
    inputs.marks = runtime.block_on(store->history_marks("conv")).value();
    inputs.sources =
        runtime.block_on(store->request_sources_with_states("conv", std::nullopt, ports::kTurnSourcePage)).value();
    std::int64_t after = store->summary ? store->summary->sequence : 0;
    while (inputs.history.size() < pages) {
      auto page = runtime.block_on(store->transcript_page("conv", after, run_id)).value();
      if (page.last) page.marks = inputs.marks;
      const bool last = page.last;
      if (!page.rows.empty()) after = page.rows.back().sequence;
      inputs.history.push_back(std::move(page));
      if (last) break;
    }
    store->transcript_reads.clear();
    store->marks_reads = 0;
    return inputs;
  }
};

TEST(RequestPlanner, RecentBudget) {
  struct Case {
    std::uint64_t input, fixed;
    std::optional<std::uint64_t> recent;  // none: no room left
  };
  const std::vector<Case> cases = {
      {100000, 60000, 16000},       // 40 percent of the room
      {100000, 20000, 20000},       // capped
      {8000, 5000, 1200},           // floor 1024, 40 percent of 3000
      {5000, 4000, 0},              // the floor takes the whole room
      {100000, 100000, std::nullopt},
      {100000, 100001, std::nullopt},
      {100000, 99999, 0},
  };
  for (const Case& c : cases) {
    auto got = planner::recent_budget(c.input, c.fixed);
    if (!c.recent) {
      ASSERT_FALSE(got) << c.input << " " << c.fixed;
      EXPECT_EQ(got.error().message, planner::kNoRoomForHistory);
      continue;
    }
    ASSERT_TRUE(got) << c.input << " " << c.fixed;
    EXPECT_EQ(*got, *c.recent) << c.input << " " << c.fixed;
  }
}

TEST(RequestPlanner, TransportLimitTurnsLeadingImagesIntoReferences) {
  const auto images = [](std::size_t count, std::size_t bytes) {
    std::vector<Message> out;
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(with_parts("user", {Part::Text{"shot"}, Part::Image{"image/png", std::string(bytes, 'A' + i)}}));
    }
    return out;
  };
  const auto references = [](const std::vector<Message>& messages) {
    std::vector<bool> out;
    for (const auto& m : messages) out.push_back(m.parts[1].get<Part::ImageReference>() != nullptr);
    return out;
  };
  struct Case {
    const char* what;
    std::vector<Message> messages;
    std::uint64_t limit;
    std::size_t referenced;  // leading images that become references
  };
  auto twelve = images(12, 1000);
  const std::uint64_t size = agent_types::context::compact_size(twelve);
  const auto one = images(1, 5000);
  const std::vector<Case> cases = {
      {"below the limit", twelve, size + 1, 0},
      {"three must go: ten go", twelve, size - 2500, 10},
      {"at the limit one must go: ten go", twelve, size, 10},
      {"never enough: all but the last", twelve, 100, 11},
      {"a single oversized image stays", one, 10, 0},
  };
  for (const Case& c : cases) {
    auto messages = c.messages;
    planner::limit_transport(messages, c.limit);
    const auto got = references(messages);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i < c.referenced) << c.what << " image " << i;
    if (c.referenced > 0) {
      const auto* ref = messages[0].parts[1].get<Part::ImageReference>();
      EXPECT_EQ(*ref, (Part::ImageReference{"image/png", sha256_hex(c.messages[0].parts[1].get<Part::Image>()->data)}))
          << c.what;
    }
  }
}

TEST(RequestPlanner, PlansHistoryOriginalsLifecycleAndEvidence) {
  Planning p;
  const Message hello = Message::from_text("user", "hello");
  const Message hi = Message::from_text("assistant", "Hi");
  const Message again = Message::from_text("user", "and again?");
  p.store->append("r1", hello);
  p.store->append("r1", hi);
  p.store->append("r2", again);
  p.store->own_inputs = {{"r2", again, 3}};
  p.store->sources = {{"r1", hello, 1}, {"r2", again, 3}};
  p.store->statuses = {{"r1", "cancelled"}, {"r2", "running"}};
  p.first = Message::from_text("runtime_state", "run facts");

  auto got = p.plan();
  ASSERT_TRUE(got) << got.error().message;
  const PlannedRequest& r = *got;

  EXPECT_EQ(r.system, "Be brief.\n\n" + std::string(planner::kRunProtocol));
  const Message historical = Message::historical_request(1, "r1", "cancelled", hello);
  const Message notice = *Message::run_lifecycle("r1", "cancelled");
  Message evidence = *p.first;
  const auto& sources = *r.budget.request_sources;
  ASSERT_EQ(sources.entries.size(), 2u);
  evidence.parts.insert(evidence.parts.end(), sources.envelope.parts.begin(), sources.envelope.parts.end());
  EXPECT_EQ(r.messages, (std::vector<Message>{historical, hi, again, notice, evidence}));
  EXPECT_EQ(r.transcript_tail, (std::vector<Message>{notice, evidence}));
  EXPECT_EQ(r.projection.messages, (std::vector<Message>{hello, hi, again}));
  EXPECT_EQ(r.projection.sequences, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(r.rows_read, 3u);
  EXPECT_EQ(r.pages_read, 2u);

  ASSERT_TRUE(r.budget.pinned);
  EXPECT_EQ(*r.budget.pinned,
            (std::map<std::int64_t, std::string>{{1, json::to_text(historical)}, {3, json::to_text(again)}}));
  EXPECT_EQ(r.budget.evidence_hash, sha256_hex(json::to_text(evidence)));
  EXPECT_EQ(r.budget.evidence_tokens, r.budget.message(evidence));
  EXPECT_EQ(r.basis.identity, r.budget.identity);
  EXPECT_EQ(r.basis.evidence_hash, r.budget.evidence_hash);
  EXPECT_EQ(r.basis.messages, r.projection.messages);
  EXPECT_TRUE(r.loaded_tools.empty());

  // The pinned costs: system, evidence, the originals, the historical form's extra and the notice.
  const auto base = *budget::ContextBudget::make(p.settings, r.system, {});
  EXPECT_EQ(r.budget.fixed_tokens, base.fixed_tokens + r.budget.message(evidence) + r.budget.message(hello) +
                                       r.budget.message(again) + r.budget.message(historical) -
                                       r.budget.message(hello) + r.budget.message(notice));
  EXPECT_EQ(r.budget.recent_budget, *planner::recent_budget(r.budget.input_budget, r.budget.fixed_tokens));
}

// Each turn's tail is stored with the turn, as the journal does. A request carries the evidence
// and the envelope of its own run once; the copies earlier runs stored are never sent again, also
// when a database from an earlier build holds them.
TEST(RequestPlanner, EarlierRunsEvidenceIsNotSentAgain) {
  Planning p;
  p.store->statuses = {{"r1", "completed"}, {"r2", "completed"}, {"r3", "running"}};
  auto count_evidence = [](const std::vector<Message>& messages) {
    std::size_t full = 0, envelopes = 0, changes = 0;
    for (const auto& m : messages) {
      const std::string text = m.text_content();
      if (text.starts_with(evidence::kFullPrefix)) full += 1;
      if (text.starts_with(evidence::kChangePrefix)) changes += 1;
      if (text.find(request_sources::kHeader) != std::string::npos) envelopes += 1;
    }
    return std::tuple{full, envelopes, changes};
  };
  // One turn of `run`: its input, the plan, its tail stored, the model's answer.
  auto turn = [&](const std::string& run, std::optional<Message> first, std::optional<Message> second,
                  bool new_input) {
    if (new_input) {
      const Message input = Message::from_text("user", "question of " + run);
      const std::int64_t seq = p.store->append(run, input);
      p.store->own_inputs = {{run, input, seq}};
      p.store->sources.push_back({run, input, seq});
    }
    p.run_id = run;
    p.first = std::move(first);
    p.second = std::move(second);
    auto got = p.plan();
    EXPECT_TRUE(got) << got.error().message;
    if (!got) return PlannedRequest{};
    for (const auto& m : got->transcript_tail) p.store->append(run, m);
    p.store->append(run, Message::from_text("assistant", "answer of " + run));
    return *got;
  };
  const json::Value quiet = evidence::state({}, json::Value());
  json::Object changed;
  changed["pending"] = json::Array{};
  changed["live"] = json::Value("busy");

  turn("r1", evidence::message(quiet), std::nullopt, true);
  turn("r2", evidence::message(quiet), std::nullopt, true);
  const PlannedRequest third = turn("r3", evidence::message(quiet), std::nullopt, true);
  EXPECT_EQ(count_evidence(third.messages), std::make_tuple(1u, 1u, 0u));
  EXPECT_TRUE(third.messages.back().text_content().starts_with(evidence::kFullPrefix));

  // A later turn of the same run still has its run's full evidence once, and the change after it.
  const PlannedRequest later = turn("r3", std::nullopt, evidence::change_message(json::Value(changed)), false);
  EXPECT_EQ(count_evidence(later.messages), std::make_tuple(1u, 1u, 1u));
  EXPECT_TRUE(later.messages.back().text_content().starts_with(evidence::kChangePrefix));
}

// The first turn of a run starts from what the conversation's last run left when that is the
// transcript as paged: it reads only the rows written since, and plans what a plan from the
// journal alone plans (that run's evidence dropped, its request's lifecycle noted). A settled
// run's status is not read again.
TEST(RequestPlanner, AnotherRunsProjectionPlansAsThePagesWould) {
  struct Case {
    const char* what;
    std::string first_status;                 // of r1 once it ended
    std::function<void(Planning&)> between;  // after r1's turns
    bool adopted;
  };
  const std::vector<Case> cases = {
      {"the run before completed", "completed", [](Planning&) {}, true},
      {"the run before failed", "failed", [](Planning&) {}, true},
      {"a new checkpoint since", "completed", [](Planning& p) { p.store->summary_mark = 7; }, false},
      {"another conversation's entry", "completed", [](Planning& p) { p.cache->conversation_id = "elsewhere"; },
       false},
      {"an entry compaction changed", "completed", [](Planning& p) { p.cache->runs.reset(); }, false},
  };
  const json::Value quiet = evidence::state({}, json::Value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Planning p;
    p.store->append("r0", Message::from_text("user", "hello"));
    p.store->append("r0", Message::from_text("assistant", "Hi"));
    p.store->sources = {{"r0", Message::from_text("user", "hello"), 1}};
    p.store->statuses = {{"r0", "cancelled"}};
    auto begin = [](Planning& on, const std::string& run) {
      const Message input = Message::from_text("user", "question of " + run);
      const std::int64_t seq = on.store->append(run, input);
      on.store->own_inputs = {{run, input, seq}};
      on.store->sources.push_back({run, input, seq});
      on.store->statuses[run] = "running";
    };
    // A run's turn as the engine takes it: the plan, the tail stored, the model's answer.
    auto turn = [&](Planning& on, const std::string& run, bool first) {
      on.run_id = run;
      on.first = first ? std::optional<Message>(evidence::message(quiet)) : std::nullopt;
      auto got = on.plan();
      EXPECT_TRUE(got) << got.error().message;
      if (!got) return PlannedRequest{};
      for (const auto& m : got->transcript_tail) on.store->append(run, m);
      on.store->append(run, Message::from_text("assistant", "answer of " + run));
      return *got;
    };
    begin(p, "r1");
    turn(p, "r1", true);
    turn(p, "r1", false);
    p.store->statuses["r1"] = c.first_status;
    ASSERT_TRUE(p.cache);
    const std::int64_t left_after = p.cache->after_sequence;
    c.between(p);
    begin(p, "r2");
    Planning cold;
    cold.store->rows = p.store->rows;
    p.store->transcript_reads.clear();
    const PlannedRequest got = turn(p, "r2", true);

    cold.store->sources = p.store->sources;
    cold.store->own_inputs = p.store->own_inputs;
    cold.store->statuses = p.store->statuses;
    cold.store->summary_mark = p.store->summary_mark;
    cold.run_id = "r2";
    cold.first = evidence::message(quiet);
    auto expected = cold.plan();
    ASSERT_TRUE(expected) << expected.error().message;
    EXPECT_EQ(got.system, expected->system);
    EXPECT_EQ(got.messages, expected->messages);
    EXPECT_EQ(got.transcript_tail, expected->transcript_tail);
    EXPECT_EQ(got.projection.messages, expected->projection.messages);
    ASSERT_FALSE(p.store->transcript_reads.empty());
    if (c.adopted) {
      EXPECT_EQ(p.store->transcript_reads.front(), left_after);
      EXPECT_LT(got.rows_read, expected->rows_read);
    } else {
      EXPECT_EQ(p.store->transcript_reads.front(), 0);
      EXPECT_EQ(got.rows_read, expected->rows_read);
    }
    if (!c.adopted || c.first_status != "completed") continue;

    // r3 starts from what r2 left: of the runs it holds, only r2 has not been seen settled.
    p.store->statuses["r2"] = "completed";
    begin(p, "r3");
    ASSERT_TRUE(p.cache);
    EXPECT_EQ(planner::runs_to_state(*p.cache, "r3"), std::vector<std::string>{"r2"});
    const auto written_since = static_cast<std::uint64_t>(p.store->rows.back().sequence - p.cache->after_sequence);
    p.store->state_reads.clear();
    const PlannedRequest third = turn(p, "r3", true);
    ASSERT_FALSE(p.store->state_reads.empty());
    EXPECT_EQ(p.store->state_reads.front(), std::vector<std::string>{"r2"});
    EXPECT_EQ(third.rows_read, written_since);
  }
}

// What a run leaves is kept for the conversation's next run only when another run may start from
// it, taken out by one run, and bounded: the conversation kept longest ago goes first.
TEST(KeptProjections, KeepOnlyWhatAnotherRunMayStartFrom) {
  auto entry = [](std::string conversation, bool paged) {
    planner::ProjectionCache e;
    e.conversation_id = std::move(conversation);
    e.run_id = "r1";
    e.projection.messages = {Message::from_text("user", "hello")};
    e.projection.sequences = {1};
    if (paged) e.runs = std::vector<std::string>{"r1"};
    return e;
  };
  KeptProjections kept;
  kept.keep(entry("a", true));
  auto taken = kept.take("a");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->projection.messages, entry("a", true).projection.messages);
  EXPECT_FALSE(kept.take("a"));

  // An entry compaction changed drops the one kept before it.
  kept.keep(entry("a", true));
  kept.keep(entry("a", false));
  EXPECT_FALSE(kept.take("a"));

  kept.keep(entry("first", true));
  for (int i = 0; i < 64; ++i) kept.keep(entry("other-" + std::to_string(i), true));
  EXPECT_FALSE(kept.take("first"));
  EXPECT_TRUE(kept.take("other-63"));
}

TEST(RequestPlanner, Failures) {
  struct Case {
    const char* what;
    std::function<void(Planning&)> arrange;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"pinned costs fill the input budget",
       [](Planning& p) { p.first = Message::from_text("runtime_state", std::string(26000, 'x')); },
       planner::kNoRoomForHistory},
      {"cancelled between pages", [](Planning& p) { p.token.cancel(); }, "__cancelled"},
      {"a page that does not advance",
       [](Planning& p) {
         p.store->append("r1", Message::from_text("user", "a"));
         p.store->append("r1", Message::from_text("assistant", "b"));
         p.store->rows[1].sequence = 1;
       },
       planner::kPageDidNotAdvance},
      {"an attachment whose digest differs",
       [](Planning& p) {
         p.settings.supports_vision = true;
         p.store->outputs["blob"] = "iVBORw0KGgo=";
         p.store->append("r1", with_parts("user", {Part::ImageAttachment{"image/png", sha256_hex("other"), "blob"}}));
       },
       planner::kAttachmentIntegrity},
      {"an unreadable skill context", [](Planning& p) { p.store->skills = json::Array{1}; },
       "The run's skill context is not readable"},
  };
  for (const Case& c : cases) {
    Planning p;
    c.arrange(p);
    auto got = p.plan();
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message, c.message) << c.what;
    EXPECT_FALSE(p.cache) << c.what;
  }
}

// A later turn of the run reads only the rows written since: under another identity too (in a long
// conversation the originals pinned change once the full evidence gives way to the change
// message), unless what the turn before left is not the transcript as paged. Reading from the
// summary again made every tool call of a long conversation read and parse its whole window.
TEST(RequestPlanner, CacheReadsOnlyWhatIsNew) {
  struct Case {
    const char* what;
    std::function<void(Planning&)> between;  // after the first turn
    std::uint64_t rows_read;                 // by the second turn
    std::int64_t first_read_after;
  };
  const std::vector<Case> cases = {
      {"same identity and marker", [](Planning&) {}, 2, 3},
      {"a new checkpoint", [](Planning& p) { p.store->summary_mark = 7; }, 5, 0},
      {"another identity", [](Planning& p) { p.instructions = "Be thorough."; }, 2, 3},
      {"another identity after compaction changed the entry",
       [](Planning& p) {
         p.instructions = "Be thorough.";
         p.cache->runs.reset();
       },
       5, 0},
      {"another conversation's entry",
       [](Planning& p) { p.cache->conversation_id = "elsewhere"; }, 5, 0},
      {"the last marks read failed", [](Planning& p) { p.cache.reset(); }, 5, 0},
  };
  for (const Case& c : cases) {
    Planning p;
    p.store->append("r1", Message::from_text("user", "hello"));
    p.store->append("r1", Message::from_text("assistant", "Hi"));
    p.store->append("r2", Message::from_text("user", "more"));
    auto first = p.plan();
    ASSERT_TRUE(first) << c.what << ": " << first.error().message;
    ASSERT_TRUE(p.cache) << c.what;
    EXPECT_EQ(p.cache->after_sequence, 3) << c.what;
    EXPECT_EQ(p.cache->projection.messages, first->projection.messages) << c.what;

    p.store->append("r2", Message::from_text("assistant", "working"));
    p.store->append("r2", Message::from_text("assistant", "done"));
    c.between(p);
    p.store->transcript_reads.clear();
    auto second = p.plan();
    ASSERT_TRUE(second) << c.what << ": " << second.error().message;
    EXPECT_EQ(second->rows_read, c.rows_read) << c.what;
    EXPECT_EQ(p.store->transcript_reads.front(), c.first_read_after) << c.what;

    Planning cold;
    cold.store->rows = p.store->rows;
    cold.instructions = p.instructions;
    auto fresh = cold.plan();
    ASSERT_TRUE(fresh) << c.what;
    EXPECT_EQ(second->messages, fresh->messages) << c.what;
  }

  // A failed marks read at the end leaves the slot empty; the plan itself stands.
  Planning p;
  p.store->append("r1", Message::from_text("user", "hello"));
  p.store->fail_marks_read = 2;
  auto got = p.plan();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(p.cache);
}

TEST(RequestPlanner, ImagesFollowTheModelsVision) {
  const std::string payload = "iVBORw0KGgo=";
  const std::string digest = sha256_hex(payload);
  const Part attachment = Part::ImageAttachment{"image/png", digest, "blob"};
  const Part inline_image = Part::Image{"image/jpeg", "/9j/"};
  struct Case {
    bool vision;
    std::vector<Part> parts;  // of the history's image message, as sent
    std::size_t output_reads;
  };
  const std::vector<Case> cases = {
      {true, {Part::Text{"see"}, Part::Image{"image/png", payload}, inline_image}, 1},
      {false,
       {Part::Text{"see"}, Part::ImageReference{"image/png", digest},
        Part::Text{std::string(planner::kImageRetainedText)}},
       0},
  };
  for (const Case& c : cases) {
    Planning p;
    p.settings.context_window = 40000;  // room for two images
    p.settings.supports_vision = c.vision;
    p.store->outputs["blob"] = payload;
    p.store->append("r1", with_parts("user", {Part::Text{"see"}, attachment, inline_image}));
    auto got = p.plan();
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_FALSE(got->messages.empty());
    EXPECT_EQ(got->messages[0].parts, c.parts) << c.vision;
    EXPECT_EQ(p.store->output_reads, c.output_reads) << c.vision;
    // What is stored keeps the attachment.
    EXPECT_EQ(got->projection.messages[0].parts[1], attachment) << c.vision;
    // The next turn takes the image the first one read and checked.
    auto next = p.plan();
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->messages[0].parts, c.parts) << c.vision;
    EXPECT_EQ(p.store->output_reads, c.output_reads) << c.vision;
  }
}

TEST(RequestPlanner, ResidentSkillsFollowTheHistory) {
  Planning p;
  p.store->skills = json::Object{
      {"catalog_text", "\nCATALOG\n"},
      {"activated", json::Array{json::Object{
                        {"id", "s1"}, {"revision", "1"}, {"content_hash", "h1"}, {"instructions", "Do X."}}}}};
  p.store->append("r2", Message::from_text("user", "go"));
  auto got = p.plan();
  ASSERT_TRUE(got) << got.error().message;
  const planner::ActivatedSkill skill{"s1", "1", "h1", "Do X."};
  EXPECT_EQ(got->system, "Be brief.\nCATALOG\n\n\n" + std::string(planner::kRunProtocol));
  ASSERT_GE(got->messages.size(), 2u);
  EXPECT_EQ(got->messages.back(), planner::skill_block_message(skill));
  ASSERT_FALSE(got->transcript_tail.empty());
  EXPECT_EQ(got->transcript_tail.back(), planner::skill_reference(skill));
  // The budget counts the skill's block with the system text.
  const auto without = *budget::ContextBudget::make(p.settings, got->system, {});
  const auto with =
      *budget::ContextBudget::make(p.settings, planner::system_text(p.instructions, "\nCATALOG\n" + skill.block()), {});
  EXPECT_GT(with.fixed_tokens, without.fixed_tokens);
  EXPECT_EQ(got->budget.identity.size(), 64u);
}

TEST(RequestPlanner, ToolHistoryAsTextWithoutToolSupport) {
  for (const bool tools : {true, false}) {
    Planning p;
    p.settings.supports_tools = tools;
    p.store->append("r1", Message::from_text("user", "list"));
    p.store->append("r1", with_parts("assistant", {Part::Call{"c1", "files_list", json::Object{}, std::nullopt}}));
    p.store->append("r1", Message::result("c1", json::Object{{"outcome", "succeeded"}}));
    auto got = p.plan();
    ASSERT_TRUE(got) << got.error().message;
    std::size_t calls = 0;
    for (const auto& m : got->messages) {
      for (const auto& part : m.parts)
        calls += part.get<Part::Call>() != nullptr || part.get<Part::Result>() != nullptr;
    }
    EXPECT_EQ(calls, tools ? 2u : 0u) << tools;
  }
}

TEST(RequestPlanner, CompactsWhileHistoryOutgrowsTheBudget) {
  Planning p;
  p.store->page_rows = 4;
  for (int i = 0; i < 40; ++i) {
    p.store->append("r1",
                    Message::from_text(i % 2 == 0 ? "user" : "assistant", std::to_string(i) + std::string(600, 'x')));
  }
  p.adapter->replies = {testing::summary_reply(testing::kShortSummary)};
  auto got = p.plan();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(p.adapter->saved.size(), 1u);
  EXPECT_LE(got->budget.estimate(got->projection), got->budget.input_budget);
  EXPECT_EQ(got->rows_read, 40u);
}

// Transcript pages handed over with the turn's inputs stand for the planner's own reads until
// compaction writes; the marks read with the last of them stand for the read that refills the
// cache. The plan is the one made without them.
TEST(RequestPlanner, PagesReadWithTheInputsStandForTheJournalsReads) {
  struct Case {
    const char* what;
    std::size_t rows;
    std::size_t handed_pages;
    bool compacts;
    std::vector<std::int64_t> transcript_reads;  // of the planner, after the pages handed over
    std::size_t marks_reads;                     // at the end
  };
  const std::vector<Case> cases = {
      {"every page to the last", 10, 10, false, {}, 0},
      {"the first pages", 10, 2, false, {8, 10}, 1},
      {"a history that ends on a full page", 8, 10, false, {}, 0},
      {"compaction on the way", 40, 20, true, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fill = [&](Planning& p) {
      p.store->page_rows = 4;
      for (std::size_t i = 0; i < c.rows; ++i) {
        const std::string text = std::to_string(i) + std::string(c.compacts ? 600 : 10, 'x');
        p.store->append(i % 3 == 0 ? "r1" : "r2", Message::from_text(i % 2 == 0 ? "user" : "assistant", text));
      }
      p.store->sources = {{"r1", Message::from_text("user", "0x"), 1}, {"r2", Message::from_text("user", "more"), 3}};
      p.store->statuses = {{"r1", "cancelled"}, {"r2", "running"}};
      if (c.compacts) p.adapter->replies = {testing::summary_reply(testing::kShortSummary)};
    };
    Planning plain;
    fill(plain);
    auto expected = plain.plan();
    ASSERT_TRUE(expected) << expected.error().message;

    Planning handed;
    fill(handed);
    auto inputs = handed.read_ahead(c.handed_pages);
    auto got = handed.plan(std::move(inputs));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->system, expected->system);
    EXPECT_EQ(got->messages, expected->messages);
    EXPECT_EQ(got->transcript_tail, expected->transcript_tail);
    EXPECT_EQ(got->rows_read, expected->rows_read);
    EXPECT_EQ(got->pages_read, expected->pages_read);
    EXPECT_EQ(handed.adapter->saved.size(), plain.adapter->saved.size());
    ASSERT_EQ(handed.cache.has_value(), plain.cache.has_value());
    if (plain.cache) {
      EXPECT_EQ(handed.cache->after_sequence, plain.cache->after_sequence);
      EXPECT_EQ(handed.cache->marker, plain.cache->marker);
      EXPECT_EQ(handed.cache->projection.messages, plain.cache->projection.messages);
    }
    if (c.compacts) {
      // What compaction wrote is read from the journal again.
      EXPECT_FALSE(handed.store->transcript_reads.empty());
      EXPECT_EQ(handed.store->marks_reads, plain.store->marks_reads - 1);
    } else {
      EXPECT_EQ(handed.store->transcript_reads, c.transcript_reads);
      EXPECT_EQ(handed.store->marks_reads, c.marks_reads);
    }
  }
}

}  // namespace
}  // namespace kovra::agent_core
