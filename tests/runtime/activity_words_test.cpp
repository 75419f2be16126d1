/*
 * Checks the catalog of activity wording and the functions that turn an activity, a run state or a
 * hosted activity into text. The catalog tests hold the parsed JSON to the kinds table in
 * agent_types, then hold each locale to English, so a key or placeholder that drifts in one
 * language fails. The wording tests call the public functions and compare whole sentences. They
 * share the one catalog and only read it, so they can run in any order. A new kind needs an entry
 * in the kinds table, the catalog, each locale and the sentence list here.
 */
#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/store/activity_words.hpp"

namespace kovra::runtime::store::activity_words {
namespace {

using agent_types::activity::Activity;
using agent_types::activity::ActivityPhase;

// Order counts: Layout compares this list with the keys of the catalog's `strings` in sequence.
constexpr std::string_view kLocales[] = {"vi", "en", "de", "es", "fr", "id", "ms",
                                         "pt-BR", "ja", "ko", "th", "zh-Hans", "zh-TW"};
// Also in catalog order; both the `run` list and the keys of the English `run` block are compared
// with it.
constexpr std::string_view kRunStates[] = {"queued",      "reconnecting", "stopping",
                                           "interrupted", "waiting_you",  "waiting_you_agent"};

// The view borrows the value's characters, so the value must outlive it.
std::string_view text_of(const json::Value& v) {
  const auto& s = v.as_string();
  return {s.data(), s.size()};
}

// Keys keep the object's own order, so comparing two results checks the order of keys as well as
// their names.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object()) out.emplace_back(m.key());
  return out;
}

// A multiset ignores order, so a translation may move a parameter within its sentence, but it
// still counts repeats: `{who}` twice differs from `{who}` once.
std::multiset<std::string> placeholders(std::string_view templ) {
  static const std::regex placeholder(R"(\{[^{}]*\})");
  std::multiset<std::string> out;
  // The regex iterator works on std::string iterators and keeps them while it advances, so the
  // copy has to live through the loop.
  std::string text(templ);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder); it != std::sregex_iterator(); ++it) {
    out.insert(it->str());
  }
  return out;
}

TEST(ActivityCatalog, Layout) {
  const json::Value& c = catalog();
  EXPECT_EQ(keys_of(c), (std::vector<std::string>{"version", "max_param_chars", "kinds", "run", "strings"}));
  EXPECT_EQ(c.at("version"), json::Value(1));
  EXPECT_EQ(c.at("max_param_chars"), json::Value(60));

  // The catalog's kinds are the ones the activity builders produce, with the same parameters.
  const auto& kinds = c.at("kinds").as_object();
  // Stops the test on a size mismatch, because the loop below indexes the builders' table with its
  // own counter and could run past its end.
  ASSERT_EQ(kinds.size(), agent_types::activity::kinds.size());
  std::size_t i = 0;
  for (const auto& [kind, params] : kinds) {
    const auto& expected = agent_types::activity::kinds[i++];
    EXPECT_EQ(std::string_view(kind.data(), kind.size()), expected.kind);
    std::vector<std::string_view> names;
    for (const auto& p : params.as_array()) names.push_back(text_of(p));
    EXPECT_EQ(names, std::vector<std::string_view>(expected.params.begin(), expected.params.end())) << kind;
  }

  std::vector<std::string_view> run;
  for (const auto& s : c.at("run").as_array()) run.push_back(text_of(s));
  EXPECT_EQ(run, std::vector<std::string_view>(std::begin(kRunStates), std::end(kRunStates)));
  EXPECT_EQ(keys_of(c.at("strings")), std::vector<std::string>(std::begin(kLocales), std::end(kLocales)));
}

// English is checked against the kinds' parameters first and then serves as the reference for the
// other locales, so a mistake in the English block can also surface as failures in them.
TEST(ActivityCatalog, EveryLocaleHasEnglishKeysAndPlaceholders) {
  const json::Value& strings = catalog().at("strings");
  const json::Value& en = strings.at("en");
  const auto& kinds = catalog().at("kinds").as_object();

  // English itself: one template per kind using exactly the kind's params (plus {who} for others).
  EXPECT_EQ(keys_of(en), (std::vector<std::string>{"self", "agent", "run", "elapsed"}));
  // For read_file, whose parameter is `file`, the own wording must hold exactly `{file}` and the
  // agent wording `{file}` and `{who}`. The set is extended only after the first comparison.
  for (const auto& [kind, params] : kinds) {
    std::multiset<std::string> expected;
    for (const auto& p : params.as_array()) expected.insert("{" + std::string(text_of(p)) + "}");
    EXPECT_EQ(placeholders(text_of(en.at("self").at(kind))), expected) << kind;
    expected.insert("{who}");
    EXPECT_EQ(placeholders(text_of(en.at("agent").at(kind))), expected) << kind;
  }
  EXPECT_EQ(keys_of(en.at("self")), keys_of(catalog().at("kinds")));
  EXPECT_EQ(keys_of(en.at("run")), std::vector<std::string>(std::begin(kRunStates), std::end(kRunStates)));
  EXPECT_EQ(placeholders(text_of(en.at("run").at("waiting_you_agent"))), std::multiset<std::string>{"{who}"});
  // The elapsed template wraps a finished sentence: `{text}` takes the sentence and `{seconds}`
  // the time, as in "Reading notes.txt · 12s".
  EXPECT_EQ(placeholders(text_of(en.at("elapsed"))), (std::multiset<std::string>{"{seconds}", "{text}"}));

  for (std::string_view locale : kLocales) {
    SCOPED_TRACE(locale);
    const json::Value& block = strings.at(locale);
    // The key checks are assertions because the lookups below rely on each English key being
    // present in this locale.
    ASSERT_EQ(keys_of(block), keys_of(en));
    for (std::string_view group : {"self", "agent", "run"}) {
      ASSERT_EQ(keys_of(block.at(group)), keys_of(en.at(group))) << group;
      for (const auto& [key, templ] : en.at(group).as_object()) {
        std::string_view text = text_of(block.at(group).at(key));
        // Needed beside the placeholder check: where the English text has no placeholder, as in
        // "Thinking", an empty translation would pass that comparison.
        EXPECT_FALSE(text.empty()) << group << "." << key;
        EXPECT_EQ(placeholders(text), placeholders(text_of(templ))) << group << "." << key << ": " << text;
      }
    }
    EXPECT_EQ(placeholders(text_of(block.at("elapsed"))), placeholders(text_of(en.at("elapsed"))));
  }
}

TEST(ActivityCatalog, OtherAgentWordingFollowsOwnWording) {
  const json::Value& strings = catalog().at("strings");
  for (const auto& [kind, self] : strings.at("en").at("self").as_object()) {
    std::string text(text_of(self));
    // Only the first letter changes: "Reading {file}" becomes "Agent {who} is reading {file}". The
    // cast keeps a negative char out of tolower, where it would be undefined.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    EXPECT_EQ(text_of(strings.at("en").at("agent").at(kind)), "Agent {who} is " + text) << kind;
  }
  for (const auto& [kind, self] : strings.at("vi").at("self").as_object()) {
    std::string text(text_of(self));
    ASSERT_EQ(text.rfind("Đang ", 0), 0u) << kind;
    // "Đ" takes two bytes in UTF-8, so substr(2) drops the whole letter and the lowercase one
    // replaces it; a bytewise tolower could not do this. "Đang đọc {file}" gives "Agent {who} đang
    // đọc {file}".
    EXPECT_EQ(text_of(strings.at("vi").at("agent").at(kind)), "Agent {who} đ" + text.substr(2)) << kind;
  }
  // The other eleven locales have no such rule between own and agent wording, so one sentence of
  // each is fixed here.
  const std::pair<std::string_view, std::string_view> thinking[] = {
      {"de", "Agent {who} denkt nach"},          {"es", "Agent {who} está pensando"},
      {"fr", "Agent {who} réfléchit"},           {"id", "Agent {who} sedang berpikir"},
      {"ms", "Agent {who} sedang berfikir"},     {"pt-BR", "Agent {who} está pensando"},
      {"ja", "Agent {who}：考え中"},             {"ko", "Agent {who}: 생각하는 중"},
      {"th", "Agent {who} กำลังคิด"},            {"zh-Hans", "Agent {who} 正在思考"},
      {"zh-TW", "Agent {who} 正在思考"},
  };
  for (const auto& [locale, text] : thinking) {
    EXPECT_EQ(text_of(strings.at(locale).at("agent").at("thinking")), text) << locale;
  }
}

TEST(ActivityWords, SentencesInVietnameseAndEnglishForEveryKind) {
  struct Case {
    std::string_view kind;
    std::string_view vi;
    std::string_view en;
  };
  // Kinds are looked up by name below, so the order of these rows is free.
  const Case cases[] = {
      {"thinking", "Đang suy nghĩ", "Thinking"},
      {"search_web", "Đang tìm “cats” trên web", "Searching the web for “cats”"},
      {"search_web_any", "Đang tìm trên web", "Searching the web"},
      {"read_results", "Đang đọc kết quả tìm “cats”", "Reading the results for “cats”"},
      {"search_data", "Đang tìm “cats” trong dữ liệu", "Searching the data for “cats”"},
      {"search_images", "Đang tìm ảnh “cats”", "Looking for images of “cats”"},
      {"read_file", "Đang đọc notes.txt", "Reading notes.txt"},
      {"read_conversation", "Đang đọc lại cuộc trò chuyện", "Rereading the conversation"},
      {"ask_you", "Đang chuẩn bị câu hỏi cho bạn", "Preparing a question for you"},
      {"schedule", "Đang hẹn lịch", "Scheduling"},
      {"delegate", "Đang giao việc cho Agent Scout", "Handing work to Agent Scout"},
      {"message_agent", "Đang nhắn Agent Scout", "Messaging Agent Scout"},
      {"build_website", "Đang dựng website", "Building the website"},
      {"run_code", "Đang chạy mã", "Running code"},
      {"create_document", "Đang tạo notes.txt", "Creating notes.txt"},
      {"create_image", "Đang tạo hình ảnh", "Creating an image"},
      {"use_app", "Đang dùng Send trong Mail", "Using Send in Mail"},
      {"connect_app", "Đang kết nối Mail", "Connecting Mail"},
      {"read_data", "Đang xem dữ liệu", "Looking at the data"},
      {"write_data", "Đang cập nhật dữ liệu", "Updating the data"},
      {"use_device", "Đang thao tác trên máy tính", "Working on the computer"},
      {"use_tool", "Đang dùng Send", "Using Send"},
      {"list_folder", "Đang xem thư mục docs", "Looking in the folder docs"},
      {"find_files", "Đang tìm tệp “cats”", "Looking for files named “cats”"},
      {"search_files", "Đang tìm “cats” trong các tệp", "Searching the files for “cats”"},
      {"edit_file", "Đang sửa notes.txt", "Editing notes.txt"},
      {"write_file", "Đang ghi notes.txt", "Writing notes.txt"},
      {"run_command", "Đang chạy lệnh “ls -l”", "Running “ls -l”"},
      {"manage_process", "Đang theo dõi lệnh đang chạy", "Keeping an eye on a running command"},
      {"view_page", "Đang xem trang web", "Looking at the web page"},
      {"use_browser", "Đang thao tác trên trình duyệt", "Working in the browser"},
      {"view_screen", "Đang xem màn hình", "Looking at the screen"},
      {"use_skill", "Đang dùng kỹ năng PDF", "Using the PDF skill"},
      {"search_conversation", "Đang tìm “cats” trong các cuộc trò chuyện",
       "Searching past conversations for “cats”"},
  };
  // Fails when a kind is added to the table without its sentences being added here.
  ASSERT_EQ(std::size(cases), agent_types::activity::kinds.size());
  for (const auto& c : cases) {
    Activity a;
    a.kind = std::string(c.kind);
    // Only the kind's own params are given, so a template naming another one would show its braces.
    for (const auto& info : agent_types::activity::kinds) {
      if (info.kind != c.kind) continue;
      for (std::string_view p : info.params) {
        static const std::map<std::string_view, std::string> values = {
            {"query", "cats"}, {"file", "notes.txt"}, {"agent", "Scout"}, {"app", "Mail"},
            {"tool", "Send"},  {"folder", "docs"},    {"command", "ls -l"}, {"skill", "PDF"}};
        // A parameter name without a sample value makes `at` throw and fails the test, so a new
        // parameter needs an entry in the map.
        a.params.emplace(std::string(p), values.at(p));
      }
    }
    EXPECT_EQ(sentence(a, "vi"), c.vi);
    EXPECT_EQ(sentence(a, "en"), c.en);
  }
}

TEST(ActivityWords, LocaleKey) {
  // Case and `_` against `-` make no difference. No locale at all gives Vietnamese, while an empty
  // or unlisted one gives English. Chinese splits by script or region: zh-HK and zh_Hant_MO go to
  // zh-TW, zh-CN and plain zh to zh-Hans. Any Portuguese here ends at pt-BR, and "-vi" has no
  // language before its dash, so it falls to English.
  const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
      {std::nullopt, "vi"}, {"vi", "vi"},           {"EN", "en"},          {"zh_tw", "zh-TW"},
      {"en-US", "en"},      {"de_AT", "de"},        {"pt", "pt-BR"},       {"pt-PT", "pt-BR"},
      {"PT_br", "pt-BR"},   {"zh-HK", "zh-TW"},     {"zh-Hant", "zh-TW"},  {"zh_Hant_MO", "zh-TW"},
      {"zh-CN", "zh-Hans"}, {"zh", "zh-Hans"},      {"ZH-hans", "zh-Hans"}, {"ja-JP", "ja"},
      {"sv", "en"},         {"", "en"},             {"-vi", "en"},         {"vi-VN", "vi"},
  };
  for (const auto& [locale, key] : cases) EXPECT_EQ(locale_key(locale), key) << locale.value_or("(none)");

  // Without any language in the catalog only the fixed Chinese and Portuguese choices remain.
  const json::Value empty = json::Object{};
  // Even the Vietnamese default depends on the catalog: with no languages listed, a missing locale
  // gives "en" instead of "vi".
  EXPECT_EQ(detail::locale_key(empty, "fr"), "en");
  EXPECT_EQ(detail::locale_key(empty, "zh-TW"), "zh-TW");
  EXPECT_EQ(detail::locale_key(empty, std::nullopt), "en");
}

TEST(ActivityWords, Sentence) {
  Activity read = Activity::with_params("read_file", {{"file", "notes.txt"}});
  Activity long_read = read;
  // The elapsed time is shown only in the long phase. timed_running carries the same 12 seconds
  // but stays in the running phase, so its sentence has no suffix.
  long_read.phase = ActivityPhase::long_;
  long_read.elapsed_seconds = 12;
  Activity timed_running = read;
  timed_running.elapsed_seconds = 12;
  // Has the long phase and a time on purpose, to show that the fallback wording drops the time
  // even when both are set.
  Activity unknown = Activity::with_params("juggle", {});
  unknown.phase = ActivityPhase::long_;
  unknown.elapsed_seconds = 5;

  struct Case {
    Activity activity;
    std::optional<std::string_view> locale;
    std::string_view expected;
  };
  const Case cases[] = {
      {read, std::nullopt, "Đang đọc notes.txt"},
      {long_read, "en", "Reading notes.txt · 12s"},
      {long_read, std::nullopt, "Đang đọc notes.txt · 12 giây"},
      {long_read, "ja_JP", "notes.txtを読み取り中・12秒"},
      {timed_running, "en", "Reading notes.txt"},
      {read, "sv", "Reading notes.txt"},
      {read, "de", "Liest notes.txt"},
      // A kind without wording reads as plain thinking, without its elapsed time.
      {unknown, std::nullopt, "Đang suy nghĩ"},
      {unknown, "en-GB", "Thinking"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sentence(c.activity, c.locale), c.expected) << c.activity.to_json() << " " << c.locale.value_or("-");
  }
}

// run_text picks its language as sentence does, so no locale means Vietnamese and zh-HK reads the
// zh-TW block. It leaves `{who}` in place for the caller to fill.
TEST(ActivityWords, RunText) {
  EXPECT_EQ(run_text("waiting_you_agent", "en"), "Agent {who} needs your approval");
  EXPECT_EQ(run_text("waiting_you_agent"), "Agent {who} cần bạn duyệt");
  EXPECT_EQ(run_text("queued"), "Đang chờ xong việc trước");
  EXPECT_EQ(run_text("reconnecting", "en_US"), "Reconnecting…");
  EXPECT_EQ(run_text("interrupted", "zh-HK"), "已中斷");
  // An unknown state gives an empty text rather than a fallback sentence. "run" names a catalog
  // group, not a state, and must not match either.
  EXPECT_EQ(run_text("paused", "en"), "");
  EXPECT_EQ(run_text("run", "en"), "");
}

TEST(ActivityWords, HostedActivityDetail) {
  agent_types::hosted::HostedActivity h;
  h.id = "ws_1";
  h.status = "completed";
  // An id and a status alone give no detail at all, which is distinct from an empty string.
  EXPECT_EQ(hosted_activity_detail(h), std::nullopt);

  h.query = "cats";
  h.queries = {"cats", "", "dogs", "cats"};
  h.pattern = "dogs";
  h.url = "https://a.io";
  // The query comes first, then the queries, the pattern and the url. The blank and the second
  // "cats" drop out, and the pattern "dogs" is already listed, so three lines remain.
  EXPECT_EQ(hosted_activity_detail(h), "cats\ndogs\nhttps://a.io");

  // An empty query is skipped; a url is listed even when already present.
  h.query = "";
  h.queries = {"https://a.io"};
  h.pattern = "x";
  EXPECT_EQ(hosted_activity_detail(h), "https://a.io\nx\nhttps://a.io");

  // Resets every field, so that the pattern is the only source of detail left.
  h = {};
  h.pattern = "needle";
  EXPECT_EQ(hosted_activity_detail(h), "needle");
}

// The JSON ends inside its object, so parsing must end the process. The pattern also asks for some
// text after the prefix, so the message has to carry a reason. GoogleTest runs suites named with
// DeathTest ahead of the others.
TEST(ActivityCatalogDeathTest, UnreadableCatalogStopsTheProcess) {
  EXPECT_DEATH(detail::parse_catalog("{\"version\":1,"), "Activity catalog: .+");
}

}  // namespace
}  // namespace kovra::runtime::store::activity_words
