/*
 * Pins how an activity is built, serialized, read back and put into words. Tool names, search
 * queries and web hosts are shortened into params. A hosted event becomes an activity or nothing,
 * and a sentence comes from filling a catalog template, chosen by locale, kind and whether an
 * agent is named, with those params. Most tests are tables of inputs and exact results, and absent
 * results are checked as strictly as present ones.
 */
#include <gtest/gtest.h>

#include <string>

#include "kovra/agent_types/activity.hpp"
#include "kovra/agent_types/hosted.hpp"
#include "kovra/base/unicode.hpp"

namespace kovra::agent_types::activity {
namespace {

// Takes a text and not a char, so that characters of several bytes can be repeated too.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(Activity, WritesMembersInOrderWithSortedParams) {
  // The params are given with tool first and written with app first. While no elapsed time is set,
  // its member is left out altogether.
  Activity a = Activity::with_params("use_app", {{"tool", "Send"}, {"app", "Mail"}});
  EXPECT_EQ(a.to_json(), R"({"kind":"use_app","phase":"running","params":{"app":"Mail","tool":"Send"}})");
  a.phase = ActivityPhase::long_;
  a.elapsed_seconds = 75;
  EXPECT_EQ(a.to_json(),
            R"({"kind":"use_app","phase":"long","params":{"app":"Mail","tool":"Send"},"elapsed_seconds":75})");
  // Both ways out, text and JSON value, must lead back to an equal activity.
  auto back = Activity::from_json(a.to_json());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, a);
  auto from_value = Activity::from_value(a.to_value());
  ASSERT_TRUE(from_value) << from_value.error().message;
  EXPECT_EQ(*from_value, a);
}

TEST(Activity, Reader) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: accepted
  };
  // Only kind is required; the rest have defaults, but null is accepted for the elapsed time
  // alone. An object may list its members in any order, while the array form goes by position and
  // may stop early. The largest u32 is 4294967295, so the value in the table is one too many. Each
  // error ends with the path of the offending value.
  const Case cases[] = {
      {R"({"kind":"thinking"})", ""},
      {R"({"elapsed_seconds":null,"kind":"thinking"})", ""},
      {R"(["thinking"])", ""},
      {R"(["thinking","running",{}])", ""},
      {R"({"kind":"thinking","extra":1})",
       "unknown field `extra`, expected one of `kind`, `phase`, `params`, `elapsed_seconds` at $"},
      {R"({"phase":"long"})", "missing field `kind` at $"},
      {R"({"kind":"a","kind":"b"})", "duplicate field `kind` at $"},
      {R"({"kind":"thinking","phase":null})", "invalid type: null, expected a variant name at $.phase"},
      {R"({"kind":"thinking","phase":"slow"})",
       "unknown variant `slow`, expected one of `running`, `long` at $.phase"},
      {R"({"kind":"thinking","params":null})", "invalid type: null, expected a map at $.params"},
      {R"({"kind":"thinking","params":{"q":1}})", "invalid type: integer `1`, expected a string at $.params.q"},
      {R"({"kind":"thinking","elapsed_seconds":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at $.elapsed_seconds"},
      {R"({"kind":"thinking","elapsed_seconds":-1})",
       "invalid value: integer `-1`, expected u32 at $.elapsed_seconds"},
      {R"([])", "invalid length 0, expected struct Activity with 4 elements at $"},
      {R"(["thinking","running",{},1,2])", "invalid length 5, expected fewer elements in array at $"},
  };
  for (const auto& c : cases) {
    auto r = Activity::from_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      // The accepted rows are different spellings of one value, so a single comparison serves them
      // all.
      EXPECT_EQ(*r, Activity::thinking()) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

TEST(Activity, ArrayFormKeepsEveryMember) {
  // Positions stand for kind, phase, params and elapsed seconds, in that order.
  auto r = Activity::from_json(R"(["read_file","long",{"file":"a.txt"},12])");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->kind, "read_file");
  EXPECT_EQ(r->phase, ActivityPhase::long_);
  EXPECT_EQ(r->params.at("file"), "a.txt");
  EXPECT_EQ(r->elapsed_seconds, 12u);
}

TEST(Activity, ReadableName) {
  // Underscores, dots, slashes, colons, hyphens and spaces separate words, and a run of them
  // counts once; brackets do not. A capital after a small letter or digit also starts a word, but
  // one inside a run of capitals does not, so getXMLReport has two words. Words in capitals such
  // as MCP or MP3 keep their case, and others are lowered. The first letter is then raised only if
  // it is ASCII, which is why the accented name ends up starting small.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"search_files", "Search files"},
      {"list_MCP_tools", "List MCP tools"},
      {"getXMLReport", "Get xmlreport"},
      {"XMLParser", "Xmlparser"},
      {"page2Title", "Page2 title"},
      {"MP3_file2", "MP3 file2"},
      {"A_b", "A b"},
      {"\u00c9coleTool", "\u00e9cole tool"},
      {"mcp__github__create_issue", "Mcp github create issue"},
      {"a.b/c:d-e f", "A b c d e f"},
      {"read(file)", "Read(file)"},
      {"__", ""},
      {"", ""},
  };
  for (const auto& [name, words] : cases) EXPECT_EQ(readable_name(name), words) << name;
}

TEST(Activity, UseToolCutsLongNames) {
  EXPECT_EQ(Activity::use_tool("mcp__github__create_issue").params.at("tool"), "Mcp github create issue");
  Activity a = Activity::use_tool(repeat("a", 200));
  EXPECT_EQ(a.kind, "use_tool");
  // The readable name is cut to 60 characters: the raised A, 58 more letters and the ellipsis.
  EXPECT_EQ(a.params.at("tool"), "A" + repeat("a", 58) + "\u2026");
  EXPECT_EQ(a.phase, ActivityPhase::running);
  EXPECT_FALSE(a.elapsed_seconds);
}

TEST(Activity, Cut) {
  // White space, the no-break space included, is trimmed at the ends and folded to one space
  // within. Up to 60 characters pass unchanged; with 61, the first 59 are kept and the ellipsis
  // makes 60. In the row with a space at the cut, those 59 end in that space, which is dropped, so
  // the result is 59 long.
  const std::pair<std::string, std::string> cases[] = {
      {"  a   \n\t b \u00a0", "a b"},
      {repeat("x", 60), repeat("x", 60)},
      {repeat("x", 61), repeat("x", 59) + "\u2026"},
      // A space at the cut is not kept before the mark.
      {repeat("x", 58) + " yyyy", repeat("x", 58) + "\u2026"},
      // Characters, not bytes.
      {repeat("\u00e9", 60), repeat("\u00e9", 60)},
      {repeat("\u00e9", 61), repeat("\u00e9", 59) + "\u2026"},
      {" \t\n", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(cut(text), expected) << text;
    // The limit counts Unicode characters: the ellipsis alone takes three bytes, so a byte count
    // would exceed 60.
    EXPECT_LE(unicode::count_scalars(cut(text)), 60u);
  }
}

// Each key is replaced throughout the text before the next key's turn, in the order of the map.
TEST(Activity, FillReplacesKeysInOrder) {
  // "a" is filled first, so its value's "{b}" is filled in turn; "{c}" has no entry and stays.
  EXPECT_EQ(fill("{a}/{b}/{c}/{a}", {{"a", "<{b}>"}, {"b", "B"}}), "<B>/B/{c}/<B>");
  // A later key's value is not filled again by an earlier key.
  EXPECT_EQ(fill("{b}", {{"a", "A"}, {"b", "{a}"}}), "{a}");
  // One key's replacement is a single pass; scanning its own output again would never end here.
  EXPECT_EQ(fill("{a}", {{"a", "{a}{a}"}}), "{a}{a}");
  EXPECT_EQ(fill("no placeholders", {{"a", "A"}}), "no placeholders");
}

TEST(Activity, Site) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  HTTPS://user:pw@WWW.Example.COM:8443/path?q=1#top ", "www.example.com"},
      {"https://www.example.com/", "example.com"},
      {"www.example.com", "example.com"},
      {"http://[2001:DB8::1]:8080/x", "2001:db8::1"},
      {"http://[::1", "::1"},
      {"example.org?x#y", "example.org"},
      {"https://a@b@Host.io", "host.io"},
      {"https://user@", std::nullopt},
      {"www.", std::nullopt},
      {"", std::nullopt},
      {"https:///path", std::nullopt},
      {"http://" + repeat("a", 70) + ".com", repeat("a", 59) + "\u2026"},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(site(url), host) << url;
}

TEST(Activity, Hosted) {
  using hosted::HostedActivity;
  // Fills only the members that vary between the cases; the id is the same for all.
  auto event = [](std::string status, std::optional<std::string> action, std::optional<std::string> query,
                  std::vector<std::string> queries, std::optional<std::string> url) {
    HostedActivity h;
    h.id = "ws_1";
    h.status = std::move(status);
    h.action = std::move(action);
    h.query = std::move(query);
    h.queries = std::move(queries);
    h.url = std::move(url);
    return h;
  };
  struct Case {
    HostedActivity event;
    std::optional<std::string> json;  // none: not shown
  };
  // Failed, cancelled and incomplete events show nothing. Opening or searching a page shows its
  // host, even once completed. An image shows only while it is running, and its query is ignored.
  // A search takes its query first and then the first entry of queries that is not blank, tidied
  // like other texts. Without a query, a running search gets the general wording and a completed
  // one shows nothing; with one, completion turns the wording into reading results.
  const Case cases[] = {
      {event("failed", "search", "cats", {}, {}), std::nullopt},
      {event("cancelled", "open_page", {}, {}, "https://a.io"), std::nullopt},
      {event("incomplete", {}, "cats", {}, {}), std::nullopt},
      {event("completed", "open_page", {}, {}, "https://www.a.io/x"),
       R"({"kind":"read_file","phase":"running","params":{"file":"a.io"}})"},
      {event("running", "find_in_page", "q", {}, "https://B.io"),
       R"({"kind":"read_file","phase":"running","params":{"file":"b.io"}})"},
      // No host in the URL: worded as a search instead.
      {event("running", "find", "q", {}, "https://@"),
       R"({"kind":"search_web","phase":"running","params":{"query":"q"}})"},
      {event("completed", "image_generation", {}, {}, {}), std::nullopt},
      {event("running", "image_generation", "ignored", {}, {}),
       R"({"kind":"create_image","phase":"running","params":{}})"},
      {event("completed", "search", {}, {}, {}), std::nullopt},
      {event("running", "search", {}, {}, {}), R"({"kind":"search_web_any","phase":"running","params":{}})"},
      {event("in_progress", {}, "  ", {"", " two  words "}, {}),
       R"({"kind":"search_web","phase":"running","params":{"query":"two words"}})"},
      {event("completed", "search", "cats", {"dogs"}, {}),
       R"({"kind":"read_results","phase":"running","params":{"query":"cats"}})"},
      {event("completed", "search", {}, {" "}, "https://a.io"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = hosted(c.event);
    // Presence is compared first, and a mismatch ends the test, so the expected text is read only
    // when there is one.
    ASSERT_EQ(a.has_value(), c.json.has_value()) << c.event.status << " " << c.event.action.value_or("-");
    if (a) {
      EXPECT_EQ(a->to_json(), *c.json);
    }
  }
}

class ActivitySentence : public ::testing::Test {
 protected:
  // The gaps are deliberate inputs for the tests below: odd is a number and not a template, vi has
  // no agent sentences, and xx has neither agent sentences nor an elapsed template.
  json::Value catalog = *json::parse(R"({
    "strings": {
      "en": {
        "self": {"thinking": "Thinking", "search_web": "Searching the web for “{query}”", "odd": 5},
        "agent": {"thinking": "Agent {who} is thinking",
                  "search_web": "Agent {who} is searching the web for “{query}”"},
        "elapsed": "{text} · {seconds}s"
      },
      "vi": {"self": {"thinking": "Đang suy nghĩ"}, "agent": {}, "elapsed": "{text} · {seconds} giây"},
      "xx": {"self": {"thinking": "T"}}
    }
  })");
};

TEST_F(ActivitySentence, Renders) {
  // The query itself contains a placeholder, to show when a filled value is filled again.
  Activity search = Activity::with_params("search_web", {{"query", "rust {who}"}});
  Activity long_thinking = Activity::thinking();
  long_thinking.phase = ActivityPhase::long_;
  long_thinking.elapsed_seconds = 75;
  // This activity and the next each have one half of what the elapsed suffix needs: the long phase
  // without a time, then a time without the long phase. Both render as the plain sentence.
  Activity long_without_time = Activity::thinking();
  long_without_time.phase = ActivityPhase::long_;
  Activity running_with_time = Activity::thinking();
  running_with_time.elapsed_seconds = 9;
  // A param with the same key as the agent's name gives way to the name passed in.
  Activity who_param = Activity::with_params("search_web", {{"query", "q"}, {"who", "ignored"}});
  Activity long_in_xx = long_thinking;

  struct Case {
    std::string_view locale;
    Activity activity;
    std::optional<std::string_view> who;
    std::optional<std::string> expected;
  };
  // There is no fallback: an unknown locale or kind gives none, and so does a named agent in a
  // locale without agent sentences, even though the plain sentence exists there.
  const Case cases[] = {
      {"en", Activity::thinking(), std::nullopt, "Thinking"},
      {"vi", Activity::thinking(), std::nullopt, "Đang suy nghĩ"},
      {"en", long_thinking, std::nullopt, "Thinking · 75s"},
      {"vi", long_thinking, std::nullopt, "Đang suy nghĩ · 75 giây"},
      {"en", long_without_time, std::nullopt, "Thinking"},
      {"en", running_with_time, std::nullopt, "Thinking"},
      // A locale without an elapsed template gives nothing for a long activity.
      {"xx", long_in_xx, std::nullopt, std::nullopt},
      {"en", search, std::nullopt, "Searching the web for “rust {who}”"},
      // Params are filled in key order, so a query holding "{who}" is filled in turn.
      {"en", search, "Scout", "Agent Scout is searching the web for “rust Scout”"},
      {"en", who_param, "Scout", "Agent Scout is searching the web for “q”"},
      // Placeholder without a param stays as written.
      {"en", Activity::with_params("search_web", {}), std::nullopt, "Searching the web for “{query}”"},
      {"en", Activity::with_params("read_file", {{"file", "a"}}), std::nullopt, std::nullopt},
      {"en", Activity::with_params("odd", {}), std::nullopt, std::nullopt},
      {"fr", Activity::thinking(), std::nullopt, std::nullopt},
      {"vi", Activity::thinking(), "Scout", std::nullopt},
      {"xx", Activity::thinking(), "Scout", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sentence(catalog, c.locale, c.activity, c.who), c.expected)
        << c.locale << " " << c.activity.to_json() << " " << c.who.value_or("-");
  }
}

// In the elapsed template, seconds is filled before text. The query's own placeholder is therefore
// inserted after that step and stays as written; in the opposite order it would have become 3.
TEST_F(ActivitySentence, ElapsedFillsSecondsBeforeText) {
  Activity a = Activity::with_params("search_web", {{"query", "{seconds}"}});
  a.phase = ActivityPhase::long_;
  a.elapsed_seconds = 3;
  EXPECT_EQ(sentence(catalog, "en", a), "Searching the web for “{seconds}” · 3s");
}

TEST(Activity, SentenceOnMalformedCatalogGivesNone) {
  // Each text breaks the catalog at a different depth: the root, the strings member, the locale
  // entry and the self table. All are treated as a missing sentence and not as an error.
  for (std::string_view text : {"null", "[]", R"({"strings":[]})", R"({"strings":{"en":"x"}})",
                                R"({"strings":{"en":{"self":[]}}})"}) {
    EXPECT_EQ(sentence(*json::parse(text), "en", Activity::thinking()), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace kovra::agent_types::activity
