// Conversation titles: the request, the reading and normalisation of answers (Vietnamese
// included), and the two attempts against a scripted model.

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_core/titles.hpp"
#include "kovra/base/async/runtime.hpp"

namespace kovra::agent_core {
namespace {

using agent_types::context::Message;

// Appends whole copies, so a multi-byte character is never split and a case can be reckoned in
// characters. An n of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each row pairs a raw text with the title it must become, and nullopt means that nothing usable
// is left. Marks are stripped from the two ends by different rules: "## **Budget**" loses its
// leading marks and keeps the closing asterisks.
TEST(Titles, Normalize) {
  // Nine times six characters plus six more is exactly 60, the longest title that comes back
  // uncut. Anything longer ends in an ellipsis that counts towards the 60, which is why 70 letters
  // keep 59.
  const std::string sixty = repeat("abcde ", 9) + "abcdef";  // 60 characters
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  \"Weekly   report\"  ", "Weekly report"},
      {"\"X\"!", "X\""},  // quotes go before the ending punctuation
      {"'`Plan`'", "Plan"},
      {"## **Budget**", "Budget**"},
      {"> - _Note_.", "Note_"},
      {"Kế hoạch du lịch Đà Nẵng。", "Kế hoạch du lịch Đà Nẵng"},
      {"Lịch họp tuần sau？！", "Lịch họp tuần sau"},
      {"!!!", std::nullopt},
      {"。！？", std::nullopt},
      {" . ; ", "."},  // a space is not ending punctuation
      {"", std::nullopt},
      {sixty, sixty},
      // 61 characters: cut at the last space within 60, then the ellipsis.
      {repeat("word ", 12) + "x", repeat("word ", 11) + "word\u2026"},
      {repeat("ab, ", 15) + "cd", repeat("ab, ", 14) + "ab\u2026"},  // separators before the cut removed
      {std::string(70, 'a'), std::string(59, 'a') + "\u2026"},
      // Characters, not bytes: 63 Vietnamese characters.
      {repeat("Đặt bàn ", 7) + "Đặt bàn ăn", repeat("Đặt bàn ", 7) + "Đặt\u2026"},
      {repeat("\u4E00", 70), repeat("\u4E00", 59) + "\u2026"},
  };
  // The input is streamed into the message because a failure inside the loop would not tell which
  // row it came from.
  for (const auto& [text, expected] : cases) EXPECT_EQ(titles::normalize(text), expected) << text;
}

// The rows cover two ways of reading. Text that parses as an object must supply a string title, so
// a numeric title gives nothing instead of falling back to plain text. Text that does not parse,
// such as "{not json", is read by its first line that is not blank. A label is dropped at the
// start of that line, not in the middle, and "Trip plan." losing its full stop shows that
// normalisation follows.
TEST(Titles, ReadAnswers) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"```json\n{\"title\": \"Trip plan.\"}\n```", "Trip plan"},
      {"```\n{\"title\": \"Chuyến đi Huế\"}\n```", "Chuyến đi Huế"},
      {"{\n\"name\": \"x\"\n}", std::nullopt},  // an object without a title ends the reading
      {"{\"title\": 5}", std::nullopt},
      {"{not json", "{not json"},
      {"TITLE: Weekly report", "Weekly report"},
      {"title： Full-width colon", "Full-width colon"},
      {"TIÊU ĐỀ: Báo cáo tuần", "Báo cáo tuần"},
      {"Tiêu đề：Kế hoạch", "Kế hoạch"},
      {"My title: stuff", "My title: stuff"},
      {"\n\n  \r\nFirst line\r\nSecond", "First line"},
      {"   ", std::nullopt},
  };
  for (const auto& [answer, expected] : cases) EXPECT_EQ(titles::read(answer), expected) << answer;
}

TEST(Titles, Request) {
  agent_types::settings::Settings s;
  s.model = "gpt-4o";
  s.supports_tools = true;
  // Set to a value other than 2048 so that the check below proves the limit is replaced rather
  // than carried over. The tool and web search switches are turned on for the same reason.
  s.max_output_tokens = 100;
  s.web_search.emplace();
  // The message has blanks at both ends and a run of them in the middle; the ends are trimmed and
  // the run becomes one space. The last argument asks for the structured output format.
  const auto r = titles::request(s, "  hello\n\n  there \t ", true);
  // Pins the length of the prompt in bytes, so an edit to its wording that changes the length has
  // to change this number too.
  EXPECT_EQ(titles::kPrompt.size(), 375u);
  EXPECT_EQ(r.system, titles::kPrompt);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(r.messages[0], Message::from_text("user", "hello there"));
  EXPECT_FALSE(r.settings.web_search || r.settings.image_generation || r.settings.supports_tools);
  EXPECT_EQ(r.settings.max_output_tokens, 2048u);
  EXPECT_EQ(r.settings.model, "gpt-4o");
  EXPECT_TRUE(r.tools.empty() && r.loaded_tools.empty());
  // Must stop the test on failure, because the next check dereferences the format.
  ASSERT_TRUE(r.output_format);
  EXPECT_EQ(json::to_string(*r.output_format),
            R"({"name":"conversation_title","schema":{"type":"object","properties":{"title":{"type":"string"}},)"
            R"("required":["title"],"additionalProperties":false}})");
  EXPECT_FALSE(titles::request(s, "x", false).output_format);
  // The letter takes two bytes in UTF-8, so keeping 600 of the 700 means 1200 bytes: the cut
  // counts characters.
  EXPECT_EQ(titles::request(s, repeat("é", 700), false).messages[0].text_content(), repeat("é", 600));
}

// The truncated flag is set apart from the text, so a reply can hold complete JSON and still be
// reported as cut short.
ports::ModelResponse title_reply(std::string text, bool truncated = false) {
  ports::ModelResponse r;
  r.message = fakes::assistant(std::move(text));
  r.truncated = truncated;
  return r;
}

Error failed() {
  return failure::to_error(failure::ModelFailure{failure::ModelFailureKind::Connection, "connection lost", {}});
}

// The first attempt asks for structured output and the second for plain text. The second is made
// when the first fails, is truncated or holds no title, unless the run is cancelled.
TEST(Titles, GenerateAttempts) {
  struct Case {
    const char* what;
    std::string text;
    // Played back in order, one for each model call. A row may script more than it uses: the
    // cancelled one has two and expects a single call.
    std::vector<Result<ports::ModelResponse>> answers;
    bool cancel;
    std::optional<std::string> title;
    // Null means that generate must succeed, which includes succeeding with no title at all.
    const char* error;
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {"blank message: no call", " \n\t", {}, false, std::nullopt, nullptr, 0},
      {"structured answer", "book a table", {title_reply("{\"title\":\"Đặt bàn.\"}")}, false, "Đặt bàn", nullptr, 1},
      {"truncated structured answer falls through",
       "book a table",
       {title_reply("{\"title\":\"Cut\"}", true), title_reply("Plain title")},
       false,
       "Plain title",
       nullptr,
       2},
      {"failed structured, empty plain: the failure",
       "book",
       {failed(), title_reply("...")},
       false,
       std::nullopt,
       "connection lost",
       2},
      {"neither answer holds a title",
       "book",
       {title_reply("{}"), title_reply("!!!")},
       false,
       std::nullopt,
       nullptr,
       2},
      {"cancelled: the failure at once",
       "book",
       {failed(), title_reply("Plain")},
       true,
       std::nullopt,
       "connection lost",
       1},
  };
  for (const Case& c : cases) {
    // A new runtime and model for each row keep one row's script and recorded requests out of the
    // next.
    async::Runtime runtime;
    auto model = std::make_shared<fakes::FakeModel>();
    for (const auto& a : c.answers) {
      fakes::ModelTurn turn;
      turn.answer = a;
      model->script.push_back(std::move(turn));
    }
    async::CancellationToken token;
    // The token is already cancelled when generate starts, yet one request is still expected. What
    // cancellation prevents here is the second attempt after the failure.
    if (c.cancel) token.cancel();
    agent_types::settings::Settings s;
    s.model = "gpt-4o";
    const auto got = runtime.block_on(titles::generate(model, s, c.text, token));
    EXPECT_EQ(model->requests.size(), c.calls) << c.what;
    if (c.error != nullptr) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message, c.error) << c.what;
      // The result holds an error at this point, so the value checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().message;
    EXPECT_EQ(*got, c.title) << c.what;
    // Two calls mean both attempts ran, and the presence of the format tells them apart: the
    // structured one has to come first.
    if (c.calls == 2) {
      EXPECT_TRUE(model->requests[0].output_format) << c.what;
      EXPECT_FALSE(model->requests[1].output_format) << c.what;
    }
  }
}

}  // namespace
}  // namespace kovra::agent_core
