// The context budget: its figures, token counts, message costs, measured prefixes and the cut.
// Expected figures are worked out by hand from the four-characters rule.

#include <gtest/gtest.h>

#include "kovra/agent_core/budget.hpp"
#include "kovra/agent_core/usage.hpp"
#include "kovra/agent_types/hosted.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/tokenizer/encoding.hpp"

namespace kovra::agent_core {
namespace {

using agent_types::ToolDefinition;
using agent_types::context::ContextUsage;
using agent_types::context::Message;
using agent_types::context::Part;
using agent_types::context::Projection;
using agent_types::settings::Settings;
using budget::ContextBudget;

// With the provider "local" no tokenizer is chosen, so counts follow the four-characters rule and
// can be worked out by hand.
Settings settings(std::uint32_t window, std::uint32_t output) {
  Settings s;
  s.provider = "local";
  s.model = "m";
  s.context_window = window;
  s.max_output_tokens = output;
  return s;
}

// For settings that must be accepted. Tests that expect a refusal call ContextBudget::make
// themselves and look at the error.
ContextBudget make(const Settings& s, std::string_view system = "") {
  auto b = ContextBudget::make(s, system, {});
  EXPECT_TRUE(b) << b.error().message;
  return *b;
}

// The one-letter description and empty schema keep the declaration short enough to count its
// characters by hand.
ToolDefinition tool(std::string id) {
  ToolDefinition t;
  t.id = std::move(id);
  t.version = 1;
  t.description = "d";
  t.schema = json::Object{};
  t.timeout_ms = 1000;
  return t;
}

TEST(Budget, FiguresFromTheSettings) {
  struct Case {
    std::uint32_t window, output;
    std::uint64_t reserve, input, recent;
  };
  // Without system text or tools the fixed part is T("") + T("[]") + 64 = 65.
  const std::vector<Case> cases = {
      {8192, 1024, 409, 6759, 2677},
      {200000, 8192, 4096, 187712, 20000},
      {4096, 256, 256, 3584, 1407},
  };
  // The input figure is the window less output and reserve: 8192 - 1024 - 409 = 6759. The reserves
  // agree with a twentieth of the window, kept between 256 and 4096: 8192 gives 409, 4096 would
  // give 204 and 200000 would give 10000. The recent figures agree with two fifths of input less
  // the fixed part, at most 20000: (6759 - 65) * 2 / 5 = 2677.
  for (const Case& c : cases) {
    const auto b = make(settings(c.window, c.output));
    EXPECT_EQ(b.reserve_tokens, c.reserve) << c.window;
    EXPECT_EQ(b.input_budget, c.input) << c.window;
    EXPECT_EQ(b.output_budget, c.output) << c.window;
    EXPECT_EQ(b.fixed_tokens, 65u) << c.window;
    EXPECT_EQ(b.recent_budget, c.recent) << c.window;
    EXPECT_TRUE(!b.pinned && b.loadable.empty() && !b.evidence_hash && b.evidence_tokens == 0);
  }
}

TEST(Budget, RefusalsAndFixedPart) {
  Settings no_window = settings(8192, 1024);
  // A model without a known window is refused; no default size is assumed.
  no_window.context_window.reset();
  auto missing = ContextBudget::make(no_window, "", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Cấu hình context window của model trước khi chạy.");

  // Input budget 3584: a system text of 3518 tokens leaves fixed at 3583, one more reaches it.
  const auto fits = ContextBudget::make(settings(4096, 256), std::string(14072, 'x'), {});
  ASSERT_TRUE(fits);
  // 14072 characters are 3518 tokens, and with 1 for the empty tool list and 64 on top that makes
  // 3583. One token remains for the conversation, and the share of it kept for recent messages
  // rounds down to 0, so an accepted budget can have a recent budget of zero.
  EXPECT_EQ(fits->fixed_tokens, 3583u);
  EXPECT_EQ(fits->recent_budget, 0u);
  const auto full = ContextBudget::make(settings(4096, 256), std::string(14076, 'x'), {});
  // Four more characters are one more token, so fixed becomes 3584 and equals the input budget.
  // The fixed part has to stay strictly below it.
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message,
            "Chỉ dẫn và danh mục công cụ không còn đủ ngân sách cho hội thoại; chọn ít ứng dụng hoặc model có "
            "context lớn hơn.");
  // The output alone is larger than the window. These are unsigned figures, so a plain subtraction
  // would wrap round to a huge input budget.
  EXPECT_FALSE(ContextBudget::make(settings(1000, 2000), "", {}));  // nothing left for input

  // One declaration {"name":"a","description":"d","parameters":{}} is 46 characters: [..] is 12.
  const std::vector<ToolDefinition> tools = {tool("a")};
  // 46 characters and the two brackets are 48, or 12 tokens; 12 + 64 = 76. The 12 replaces the 1
  // token of an empty list.
  EXPECT_EQ(ContextBudget::make(settings(8192, 1024), "", tools)->fixed_tokens, 76u);
  EXPECT_EQ(ContextBudget::declared(tools[0]), 12u);
  const auto loaded = ContextBudget::with_loadable(make(settings(8192, 1024)), tools);
  // A loadable tool is entered at 28, which is its declaration of 12 and 16 more.
  EXPECT_EQ(loaded.loadable, (std::map<std::string, std::uint64_t>{{"a", 28}}));
  // Web search options {"allowed_domains":[],"blocked_domains":[],"max_uses":null}: 59 characters.
  Settings search = settings(8192, 1024);
  search.web_search.emplace();
  // 59 characters round up to 15 tokens, and web search adds a flat 128 on top of them.
  EXPECT_EQ(make(search).fixed_tokens, 65u + 15 + 128);
}

TEST(Budget, TokenizerOnlyForOpenAIModelsItKnows) {
  struct Case {
    std::string provider, model;
    const char* encoding;
  };
  // Both conditions are needed. A known model name under another provider gets no tokenizer, and
  // neither does an unknown model under "openai".
  const std::vector<Case> cases = {
      {"openai", "gpt-4o", "o200k_base"},
      {"openai", "gpt-4", "cl100k_base"},
      {"openai", "my-finetune", nullptr},
      {"anthropic", "gpt-4o", nullptr},
  };
  for (const Case& c : cases) {
    Settings s = settings(128000, 4096);
    s.provider = c.provider;
    s.model = c.model;
    const auto b = make(s);
    EXPECT_EQ(b.tokenizer, c.encoding ? tokenizer::encoding(c.encoding) : nullptr) << c.provider << c.model;
  }
  Settings s = settings(128000, 4096);
  s.provider = "openai";
  s.model = "gpt-4o";
  const auto b = make(s, "<|endoftext|>");
  EXPECT_EQ(b.tokens("<|endoftext|>"), 1u);  // special-token text counts as the special token
  // The stats name the method used for counting, so a reader can tell exact counts from estimates.
  EXPECT_EQ(b.stats(Projection{}).estimation, budget::kTokenizer);
}

TEST(Budget, FourCharactersRule) {
  // Characters are counted, not bytes, and a started group of four counts in full. The last row
  // has 10 characters and so gives 3, where its 14 bytes would give 4.
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"", 0}, {"abc", 1}, {"abcd", 1}, {"abcde", 2}, {"é", 1}, {"😀", 1},
      {"abcdefgh\u1EBF\u1EC7", 3},  // two letters of three bytes in ten
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(budget::chars4(text), expected) << text;
}

TEST(Budget, MessageCosts) {
  auto b = make(settings(8192, 1024));
  auto with = [](std::string role, std::vector<Part> parts) {
    Message m;
    m.role = std::move(role);
    m.parts = std::move(parts);
    return m;
  };
  ContextUsage measured;
  measured.version = 1;
  measured.output_tokens = 77;
  // The same provider part appears in the table with and without a measurement. The measured one
  // costs the 77 output tokens that were reported, the other a flat 1024.
  Message measured_answer = with("assistant", {Part::Provider{"openai", json::Object{{"x", 1}}}});
  measured_answer.context_usage = measured;
  // An empty message already costs 16, so every row starts from that. An image adds a flat 4096
  // whatever the length of its data, inline or attached. Text costs more than its bare characters:
  // "[]" alone is 1 token, but as a part it adds 7.
  const std::vector<std::pair<Message, std::uint64_t>> cases = {
      {with("user", {}), 16},
      {with("user", {Part::Image{"image/png", "AAAA"}}), 4112},
      {with("user", {Part::ImageAttachment{"image/png", "s", "b"}}), 4112},
      {Message::from_text("user", "[]"), 23},
      // 215 characters of historical-screenshot text, plus 16 for the part.
      {with("user", {Part::ImageReference{"image/png", std::string(64, 'a')}}), 16 + 54 + 16},
      {with("assistant", {Part::Call{"c1", "read", json::Object{{"p", 1}}, json::Value("sig")}}), 16 + 10},
      {measured_answer, 16 + 77},
      {with("assistant", {Part::Provider{"openai", json::Object{{"x", 1}}}}), 16 + 1024},
      {with("user", {Part::Provider{"openai", json::Object{{"x", 1}}}}), 16 + 1024},
  };
  for (const auto& [m, cost] : cases) EXPECT_EQ(b.message(m), cost) << json::to_string(m.to_value());

  // A stored hosted transcript stands for the whole message: its replay items, nothing else.
  agent_types::hosted::HostedTranscript transcript;
  transcript.version = 1;
  transcript.scope = "s";
  transcript.transport = "responses";
  transcript.items = {json::Object{{"type", "message"}, {"content", "hello there"}}};
  const auto items = transcript.replay_items();
  const Message hosted =
      with("assistant", {Part::Provider{"openai", transcript.value()}, Part::Image{"image/png", "AAAA"}});
  // The image beside the transcript would add 4096 if it were counted, so equality here shows that
  // it is left out.
  EXPECT_EQ(b.message(hosted), 16 + budget::chars4(json::to_string(json::Array(items.begin(), items.end()))));

  // A tool search result adds what each loaded tool would declare; unknown names add nothing.
  const Message search = Message::result("r", *json::parse(R"({"loaded":[{"name":"a"},{"name":"zz"},{"name":"a"}]})"));
  // Taken before any tool is loadable, so that the difference afterwards is the cost of the loaded
  // tools alone.
  const std::uint64_t plain = b.message(search);
  b = ContextBudget::with_loadable(std::move(b), std::vector{tool("a")});
  // The name "a" is listed twice and is charged twice, 2 * 28 = 56; repeated names are not merged.
  EXPECT_EQ(b.message(search), plain + 2 * 28);
}

// A budget and three messages whose assistant answer carries a provider measurement of 1000 input
// and 50 output tokens. The constructor's arguments let a test spoil one condition of that
// measurement at a time.
struct Conversation {
  ContextBudget budget = make(settings(8192, 1024));
  Projection projection;

  // user "question" (25), assistant "answer" (24) answering it, user "next" (24).
  explicit Conversation(const std::string& basis_identity = "", std::size_t basis_count = 1,
                        std::optional<std::string> evidence = std::nullopt, bool image = false) {
    Message question = Message::from_text("user", "question");
    if (image) question.parts.emplace_back(Part::Image{"image/png", "aGVsbG8="});
    Message answer = Message::from_text("assistant", "answer");
    // The basis describes what the measured request held. One message before the answer is the
    // true count, since the answer stands at index 1. Without a given identity the budget's own is
    // used, which makes the measurement match.
    const usage::MeasurementBasis basis{basis_identity.empty() ? budget.identity : basis_identity,
                                        std::vector<Message>(basis_count, question), std::move(evidence)};
    EXPECT_TRUE(basis.bind(answer, *json::parse(R"({"context_tokens":{"input":1000,"output":50}})"), false));
    projection.messages = {question, answer, Message::from_text("user", "next")};
    projection.sequences = {1, 2, 3};
  }
};

TEST(Budget, MeasuredPrefixStandsForItsMessages) {
  Conversation c;
  c.budget.evidence_tokens = 7;
  // The measurement covers two messages, the question and the answer, at 1000 + 50 tokens.
  EXPECT_EQ(c.budget.measured(c.projection), (budget::Measurement{2, 1050}));
  // Only what the measurement does not cover is added: 7 for the evidence and 24 for "next", 1081
  // in all. The fixed 65 is not added to a measured prefix.
  EXPECT_EQ(c.budget.estimate(c.projection), 1050u + 7 + 24);
  const auto stats = c.budget.stats(c.projection);
  EXPECT_EQ(stats.estimation, budget::kMeasuredTail);
  // The history figure still estimates every message, 25 + 24 + 24 = 73, even where a measurement
  // replaces part of it in the total.
  EXPECT_EQ(stats.estimated_history_tokens, 25u + 24 + 24);
  EXPECT_EQ(json::to_string(stats.to_value()),
            R"({"estimated_input_tokens":1081,"input_budget":6759,"fixed_tokens":65,"output_budget":1024,)"
            R"("reserve_tokens":409,"estimation":"measured_prefix_plus_estimated_tail_and_current_evidence",)"
            R"("estimated_history_tokens":73,"estimated_tool_result_tokens":0,"estimated_image_tokens":0,)"
            R"("projected_images":0,"historical_image_refs":0})");

  // Evidence already measured with the prefix is not added again.
  Conversation same_evidence("", 1, "ev");
  // The hash equals the evidence recorded in the basis, so the 7 tokens already lie within the
  // 1050 and the total is 1074.
  same_evidence.budget.evidence_hash = "ev";
  same_evidence.budget.evidence_tokens = 7;
  EXPECT_EQ(same_evidence.budget.estimate(same_evidence.projection), 1050u + 24);

  // Another identity, or a count that is not the message's own position: the estimate alone.
  std::vector<Conversation> others;
  others.emplace_back("another identity");
  others.emplace_back("", 2);
  for (const Conversation& other : others) {
    EXPECT_FALSE(other.budget.measured(other.projection));
    // Without a usable measurement the total is the fixed part and all three messages, 65 + 73 =
    // 138.
    EXPECT_EQ(other.budget.estimate(other.projection), 65u + 73);
    EXPECT_EQ(other.budget.stats(other.projection).estimation, budget::kHeuristic);
  }

  // A changed prefix no longer matches its hash.
  Conversation edited;
  // Only the case of one letter changes, so the length and the estimated cost stay the same and
  // the content hash is what has to notice it.
  edited.projection.messages[0] = Message::from_text("user", "questioN");
  EXPECT_FALSE(edited.budget.measured(edited.projection));

  // Pinned messages are counted in the fixed part, not in history; a changed message is not pinned.
  Conversation pinned;
  std::string question_text;
  json::StringSink sink(question_text);
  pinned.projection.messages[0].to_json(sink);
  // Pinned entries map a sequence to the exact serialized message. Sequence 1 matches its text and
  // is left out of history; the entry for 3 differs from the message there, so that message is
  // still counted.
  pinned.budget.pinned =
      std::make_shared<const std::map<std::int64_t, std::string>>(std::map<std::int64_t, std::string>{
          {1, question_text}, {3, "{}"}});
  EXPECT_EQ(pinned.budget.stats(pinned.projection).estimated_history_tokens, 24u + 24);
}

TEST(Budget, ImagesArchivedSinceTheMeasurementGiveTheUpperBound) {
  Conversation c("", 1, std::nullopt, /*image=*/true);
  ASSERT_TRUE(c.budget.measured(c.projection));
  // The image becomes a reference: same prefix hash, one more reference than measured.
  c.projection.messages[0].parts[1] = Part::ImageReference{"image/png", sha256_hex("aGVsbG8=")};
  // The reference carries the hash of the same image data, so swapping the image for it does not
  // count as a changed prefix.
  ASSERT_EQ(c.budget.measured(c.projection), (budget::Measurement{2, 1050}));
  const auto stats = c.budget.stats(c.projection);
  // The measurement was made with the full image, so it can now be too high. The fresh estimate
  // takes part again and the smaller figure wins: 208 against 1050 + 24 = 1074.
  EXPECT_EQ(stats.estimation, budget::kMeasuredUpperBound);
  // min(1050 + 24, 65 + (16 + 9 + 70) + 24 + 24)
  EXPECT_EQ(stats.estimated_input_tokens, 208u);
  EXPECT_EQ(stats.historical_image_refs, 1u);
  EXPECT_EQ(stats.projected_images, 0u);

  // A measurement that recorded more references than its prefix now holds is never used.
  c.projection.messages[1].context_usage->projected_image_refs = 2;
  // The prefix holds one reference but the measurement claims two. It then no longer bounds the
  // current cost from above, so it is dropped altogether.
  EXPECT_FALSE(c.budget.measured(c.projection));
}

Message assistant_call(const std::string& id) {
  Message m;
  m.role = "assistant";
  m.parts.emplace_back(Part::Call{id, "read", json::Object{}, std::nullopt});
  return m;
}

TEST(Budget, CutStopsAtSafeStarts) {
  // 0 user, 1 assistant call c1, 2 tool result, 3 assistant, 4 user, 5 assistant; sequences 10..15.
  auto conversation = [] {
    Projection p;
    p.messages = {Message::from_text("user", "a"), assistant_call("c1"), Message::result("c1", json::Value(1)),
                  Message::from_text("assistant", "b"), Message::from_text("user", "c"),
                  Message::from_text("assistant", "d")};
    p.sequences = {10, 11, 12, 13, 14, 15};
    return p;
  };
  // An open hosted continuation, added to message 3 by the last row of the table.
  agent_types::hosted::HostedTranscript continuing;
  continuing.version = 1;
  continuing.scope = "s";
  continuing.transport = "responses";
  continuing.continuation = true;

  // recent is how much may stay behind the cut, ceiling limits the part before it, and after is a
  // sequence that the cut has to get past. expected is the number of messages before the cut, or
  // nullopt when there is none.
  struct Case {
    const char* what;
    std::function<void(Projection&)> change;
    std::uint64_t recent;
    std::uint64_t ceiling;
    std::int64_t after;
    std::optional<std::uint64_t> expected;
  };
  const std::uint64_t all = 1'000'000;
  // A recent budget of 0 pushes the cut to the last safe start, so those rows show which starts
  // are blocked: 5 for the plain conversation, and 1 or 3 once a call or continuation has to stay
  // whole. With after at 12, three messages would end exactly at sequence 12, so the cut takes
  // four and ends at 13.
  const std::vector<Case> cases = {
      {"first safe start within the recent budget", {}, all, all, -1, 1},
      {"no start leaves little enough: the last candidate", {}, 0, all, -1, 5},
      {"only after the given sequence", {}, all, all, 12, 4},
      {"the ceiling is reached at once", {}, 0, 23, -1, std::nullopt},
      {"one message", [](Projection& p) { p.messages.resize(1), p.sequences.resize(1); }, 0, all, -1, std::nullopt},
      {"sequences disagree", [](Projection& p) { p.sequences.pop_back(); }, 0, all, -1, std::nullopt},
      {"an observation image holds back its call",
       [](Projection& p) {
         p.messages[3].parts.emplace_back(Part::Image{"image/png", "AAAA"});
         p.messages[3].observation_for = "c1";
       },
       0, all, -1, 1},
      {"an unanswered call is never split",
       [](Projection& p) { p.messages[2] = Message::from_text("user", "no result"); }, 0, all, -1, 1},
      // The continuation lasts until the next assistant message, across the user message between.
      {"a hosted continuation is never split",
       [&](Projection& p) { p.messages[3].parts.emplace_back(Part::Provider{"openai", continuing.value()}); }, 0,
       all, -1, 3},
  };
  for (const Case& c : cases) {
    auto b = make(settings(8192, 1024));
    // Set directly for each row, since the figure derived from these settings would be the same
    // for all of them.
    b.recent_budget = c.recent;
    Projection p = conversation();
    if (c.change) c.change(p);
    const auto cut = b.cut(p, c.ceiling, c.after);
    EXPECT_EQ(cut ? std::optional(cut->count) : std::nullopt, c.expected) << c.what;
  }
}

TEST(Budget, SummarySourceDropsProviderDataAndImages) {
  Message m;
  m.role = "assistant";
  m.provider = "openai";
  m.context_usage = ContextUsage{};
  m.parts.emplace_back(Part::Provider{"openai", json::Object{{"x", 1}}});
  // The provider name and the provider's own part are both gone, which here leaves a message with
  // no parts at all.
  EXPECT_EQ(json::to_string(budget::summary_source(m).to_value()),
            R"({"role":"assistant","provider":null,"parts":[]})");

  m.parts.emplace_back(Part::Call{"c1", "read", json::Object{}, json::Value("signature")});
  m.parts.emplace_back(Part::ImageReference{"image/png", "abc"});
  const Message source = budget::summary_source(m);
  // Of three parts two remain: the provider part is dropped, while the call and the image
  // reference keep their order.
  ASSERT_EQ(source.parts.size(), 2u);
  // The call itself survives, but the signature stored with it does not.
  EXPECT_FALSE(source.parts[0].get<Part::Call>()->signature);
  // The reference turns into plain text, so the summary's source holds no image and still says how
  // the original can be read.
  EXPECT_EQ(source.parts[1].get<Part::Text>()->text,
            "[Image retained in the scoped journal. Read its original entry with conversation_read(sequence, "
            "include_images=true) for historical facts. It is not current device state or authorization.]");
}

}  // namespace
}  // namespace kovra::agent_core
