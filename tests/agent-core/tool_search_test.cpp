/*
 * Checks how a query becomes tokens, how tools are found by name or ranked by text, and how a tool
 * list is divided under a place and token budget. The helpers build definitions and reduce results
 * to lists of ids, so a comparison covers order as well as membership. A split gives the tools
 * offered at once and those left on demand. ToolSearch runs over the second group, and its answer
 * takes effect when the split reads it back out of the conversation's messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovra/agent_core/tool_search.hpp"

namespace kovra::agent_core::tool_search {
namespace {

using agent_types::Exposure;
using agent_types::context::Message;
using agent_types::context::Part;

// Bad text fails the test but still yields a null value, so the caller goes on without
// dereferencing an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Description and schema are empty unless given, so a ranking case matches on the words it passes
// and on the id.
ToolDefinition tool(std::string id, std::string description = "", json::Value schema = json::Object()) {
  ToolDefinition d;
  d.id = std::move(id);
  d.version = 1;
  d.description = std::move(description);
  d.schema = std::move(schema);
  d.timeout_ms = 1000;
  return d;
}

// For the application "mail" the namespace holds "mail", "mail app" and "Works with mail.", so the
// application's name can be hit even when the tool's own description lacks it.
ToolDefinition app_tool(std::string id, std::string app, Exposure exposure = Exposure::deferred,
                        std::string description = "", std::optional<std::string> tool_name = std::nullopt) {
  auto d = tool(std::move(id), std::move(description));
  d.namespace_ = ToolNamespace{app, app + " app", "Works with " + app + ".", std::move(tool_name), exposure};
  return d;
}

// The pointers do not own their tools, so the list that was searched must still be alive here.
std::vector<std::string> ids(const std::vector<const ToolDefinition*>& tools) {
  std::vector<std::string> out;
  for (const auto* t : tools) out.push_back(t->id);
  return out;
}

std::vector<std::string> ids(const std::vector<ToolDefinition>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.id);
  return out;
}

using Words = std::vector<std::string>;

// A word is split where a capital follows a lowercase letter or a digit: "listFiles" gives list
// and files, and stemming then makes file. "XMLParser" has no such place and stays whole. The last
// accent case stays whole too, because the combining mark stands between the e and the M when the
// split is made, and only afterwards joins the e.
TEST(ToolSearchTokens, SplitNormalizeCutDropAndStem) {
  struct Case {
    std::string text;
    Words tokens;
  };
  const Case cases[] = {
      {"listFiles", {"list", "file"}},
      {"XMLParser", {"xmlparser"}},
      {"utf8Text", {"utf8", "text"}},
      {"the a of", {}},
      {"tools tool", {"tool"}},  // stemming comes after the stop-word test
      {"policies matches classes boxes glass bus gas news",
       {"policy", "match", "class", "box", "glass", "bus", "gas", "new"}},
      {"données", {"données"}},
      {"ÉtatCourant", {"état", "courant"}},
      {"CaféMenu: x-y_z", {"café", "menu", "x", "y", "z"}},
      {"Cafe\xCC\x81 menu", {"café", "menu"}},  // normalized after the split
      {"Cafe\xCC\x81Menu", {"cafémenu"}},       // a combining mark is not lowercase
      {"Ⅻ² 東京", {"ⅻ²", "東京"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokens(c.text), c.tokens);
  }
}

// A tool is named by its full id, by the part after the double underscore or by its application
// tool name, ignoring case. The name must match whole: "create_issue" does not reach
// create_issue_later, and "create issue" as two words names nothing. Results follow the order of
// the query, and tools that share a name follow the order of the list.
TEST(ToolSearchNamed, IdentifiersAndApplicationToolNames) {
  std::vector<ToolDefinition> tools = {
      tool("github__create_issue"), tool("gitlab__create_issue"), tool("create_issue_later"),
      tool("slack__post"),          app_tool("app__x1", "mail", Exposure::deferred, "", "sendMail"),
  };
  struct Case {
    std::string query;
    Words named;
  };
  const Case cases[] = {
      {"github__create_issue", {"github__create_issue"}},
      {"  GitHub__Create_Issue ", {"github__create_issue"}},
      {"create_issue", {"github__create_issue", "gitlab__create_issue"}},
      {"Please load github__create_issue, slack__post", {"github__create_issue", "slack__post"}},
      {"'slack__post'; \"create_issue\"", {"slack__post", "github__create_issue", "gitlab__create_issue"}},
      {"SendMail", {"app__x1"}},
      {"create issue", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ids(named(tools, c.query)), c.named);
  }
}

TEST(ToolSearchRanking, Bm25ByHand) {
  // Query tokens read, file; N = 3; average description length 2; idf = ln(1.6) for both.
  // alpha: 2 hits, 0.94; beta: 1 hit, 0.39 (below half the best); gamma: 1 hit, 0.59.
  std::vector<ToolDefinition> tools = {tool("alpha", "read files"), tool("beta", "write files quickly"),
                                       tool("gamma", "read")};
  // The figures above follow from k1 = 1.2 and b = 0.75. Beta's three words against an average of
  // two give 2.2 / 2.65 = 0.83, times 0.47 is 0.39. Gamma's single word gives 2.2 / 1.75 = 1.26,
  // times 0.47 is 0.59. Half of alpha's 0.94 is 0.47, so gamma stays and beta goes. Changing one
  // description moves the average, and with it the other scores.
  EXPECT_EQ(ids(search(tools, "read files", 8)), (Words{"alpha", "gamma"}));
}

TEST(ToolSearchRanking, OrderRules) {
  // Equal hits and scores keep the list order; named tools come first and count against the limit.
  std::vector<ToolDefinition> same = {tool("t_one", "shared words"), tool("t_two", "shared words"),
                                      tool("t_three", "other")};
  EXPECT_EQ(ids(search(same, "shared", 8)), (Words{"t_one", "t_two"}));
  // t_three's name hit sets the best score; the description hits fall below half of it.
  EXPECT_EQ(ids(search(same, "three shared", 8)), (Words{"t_three"}));
  // Named tools keep the order of the query, so t_three precedes t_two although the list has them
  // the other way round.
  EXPECT_EQ(ids(search(same, "t_three t_two shared", 8)), (Words{"t_three", "t_two"}));
  // Here the limit cuts the named tools themselves, leaving the first one in the query.
  EXPECT_EQ(ids(search(same, "t_three t_two shared", 1)), (Words{"t_three"}));
  EXPECT_TRUE(search({}, "anything", 8).empty());
  // Three stop words leave no tokens, which gives an empty result and not the whole list.
  EXPECT_TRUE(search(same, "the a of", 8).empty());

  // A hit through the application alone counts, with half a name hit's weight.
  std::vector<ToolDefinition> apps = {
      app_tool("m__a", "calendar", Exposure::deferred, "plan events"),
      tool("n__b", "calendar and twenty other words that make this description much longer than average one two "
                   "three four five six seven eight nine ten")};
  // The tool m__a stands first in the list but has the word just through its application. The tool
  // n__b has it in a description and still goes ahead, although a length far above the average
  // lowers its score.
  EXPECT_EQ(ids(search(apps, "calendar", 8)), (Words{"n__b", "m__a"}));

  // Schema texts are part of the description: property names and their descriptions.
  std::vector<ToolDefinition> schema = {
      tool("s1", "x",
           parse(R"({"properties":{"recipient":{"description":"mailbox"}},"anyOf":[{"description":"zeta"}]})")),
      tool("s2", "y")};
  // Found through a property name. The next query finds the same tool through a property's
  // description and through a description inside anyOf, so nested schema parts are read too.
  EXPECT_EQ(ids(search(schema, "recipient", 8)), (Words{"s1"}));
  EXPECT_EQ(ids(search(schema, "zeta mailbox", 8)), (Words{"s1"}));
}

// The order of the rows breaks ties, and the number of rows sharing a word decides how much that
// word weighs. Adding, moving or rewording a row can therefore change the expected lists of the
// cases that search it.
std::vector<ToolDefinition> catalogue() {
  struct Row {
    const char* id;
    const char* app;
    const char* description;
  };
  const Row rows[] = {
      {"github__create_issue", "github", "Create an issue in a repository."},
      {"github__list_issues", "github", "List issues of a repository with filters."},
      {"github__close_issue", "github", "Close an open issue."},
      {"github__create_pull_request", "github", "Open a pull request from a branch."},
      {"github__search_code", "github", "Search code across repositories."},
      {"github__get_file", "github", "Read a file from a repository branch."},
      {"gitlab__create_issue", "gitlab", "Create an issue in a project."},
      {"gitlab__list_merge_requests", "gitlab", "List merge requests of a project."},
      {"gitlab__search_projects", "gitlab", "Search projects by name."},
      {"slack__post_message", "slack", "Post a message to a channel."},
      {"slack__list_channels", "slack", "List the channels of the workspace."},
      {"slack__search_messages", "slack", "Search messages in channels."},
      {"slack__upload_file", "slack", "Upload a file to a channel."},
      {"mail__send_message", "mail", "Send an email message to recipients."},
      {"mail__search_mailbox", "mail", "Search the mailbox for messages."},
      {"mail__read_message", "mail", "Read one email message."},
      {"mail__list_folders", "mail", "List mailbox folders."},
      {"calendar__create_event", "calendar", "Create a calendar event with attendees."},
      {"calendar__list_events", "calendar", "List events in a date range."},
      {"calendar__delete_event", "calendar", "Delete an event."},
      {"calendar__find_free_time", "calendar", "Find free time slots for attendees."},
      {"drive__upload_file", "drive", "Upload a file to a folder."},
      {"drive__list_files", "drive", "List files in a folder."},
      {"drive__share_file", "drive", "Share a file with people."},
      {"drive__search_files", "drive", "Search files by name or content."},
      {"notes__create_note", "notes", "Create a note."},
      {"notes__search_notes", "notes", "Search notes by text."},
      {"notes__delete_note", "notes", "Delete a note."},
      {"crm__create_contact", "crm", "Create a contact with email and phone."},
      {"crm__find_contact", "crm", "Find a contact by email."},
      {"crm__list_deals", "crm", "List open deals."},
      {"tasks__create_task", "tasks", "Create a task with a due date."},
      {"tasks__complete_task", "tasks", "Mark a task complete."},
      {"tasks__list_tasks", "tasks", "List tasks due soon."},
      {"weather__forecast", "weather", "Weather forecast for a city."},
      {"maps__directions", "maps", "Directions between two places."},
      {"maps__search_places", "maps", "Search places near a location."},
      {"sheets__append_row", "sheets", "Append a row to a spreadsheet."},
      {"sheets__read_range", "sheets", "Read a range of cells from a spreadsheet."},
      {"translate__text", "translate", "Translate text between languages."},
  };
  std::vector<ToolDefinition> tools;
  for (const auto& r : rows) tools.push_back(app_tool(r.id, r.app, Exposure::deferred, r.description));
  return tools;
}

TEST(ToolSearchRanking, CatalogueOrder) {
  const auto tools = catalogue();
  struct Case {
    std::string query;
    std::size_t limit;
    Words expected;
  };
  // The limit is a ceiling, not a quota: the calendar query allows three and gets two, the named
  // tool first and then the best match for the other words. "upload files" finds both upload_file
  // tools because files is stemmed to file, and their equal scores leave them in list order.
  const Case cases[] = {
      // Two hits in the names first (equal scores: list order), then the shorter description.
      {"create issue",
       8,
       {"github__create_issue", "gitlab__create_issue", "github__close_issue", "github__list_issues"}},
      // "send" is rare and a name word: the email descriptions score below half of it.
      {"send an email", 8, {"mail__send_message"}},
      {"upload files", 8, {"slack__upload_file", "drive__upload_file"}},
      {"search messages",
       8,
       {"slack__search_messages", "mail__search_mailbox", "slack__post_message", "mail__send_message",
        "mail__read_message"}},
      {"calendar__delete_event find free time", 3, {"calendar__delete_event", "calendar__find_free_time"}},
      {"weather", 8, {"weather__forecast"}},
      {"quantum entanglement", 8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ids(search(tools, c.query, c.limit)), c.expected);
  }
}

// Plain tools cannot be put on demand, so 128 of them fill the cap exactly, and no search tool is
// added when there is nothing to search for.
TEST(ToolSearchSplit, PlacesBudgetsAndTheCap) {
  std::vector<ToolDefinition> plain128;
  for (int i = 0; i < 128; ++i) plain128.push_back(tool("p" + std::to_string(i)));
  auto ok = split(plain128, std::nullopt);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->offered.size(), 128u);
  EXPECT_TRUE(ok->on_demand.empty());

  // The extra application tool fits neither directly nor on demand, since loading on demand needs
  // a place for tool_search. This list and the one with 129 plain tools are refused with the same
  // message.
  auto with_app = plain128;
  with_app.push_back(app_tool("a__x", "a", Exposure::direct));
  auto plain129 = plain128;
  plain129.push_back(tool("p128"));
  for (auto* tools : {&with_app, &plain129}) {
    auto refused = split(*tools, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, kTooManyTools);
  }

  // No tools is a valid input: the split succeeds, and its section is empty, so nothing is added
  // to the prompt.
  auto none = split({}, 1000);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->offered.empty() && none->on_demand.empty() && none->applications.empty());
  EXPECT_EQ(none->section(), "");

  // The id is reserved for the tool that split adds itself; a registered tool with that id would
  // clash with it.
  auto named_search = split({tool("tool_search")}, std::nullopt);
  ASSERT_FALSE(named_search);
  EXPECT_EQ(named_search.error().message, "tool_search is a runtime tool and cannot be registered");
}

// One of the 128 places is kept for tool_search. Taking big1 leaves 127 - 30 = 97, so big2 with
// 120 is passed over, but the walk goes on and small with 10 still fits. That makes 30 + 10 + 1 =
// 41 offered tools.
TEST(ToolSearchSplit, DirectApplicationsAreChosenGreedilyWithSkip) {
  std::vector<ToolDefinition> tools;
  auto add = [&](const std::string& app, int n, Exposure exposure) {
    for (int i = 0; i < n; ++i) tools.push_back(app_tool(app + "__t" + std::to_string(i), app, exposure));
  };
  add("big1", 30, Exposure::direct);
  add("big2", 120, Exposure::direct);  // 120 > 97 places left: skipped
  add("small", 10, Exposure::direct);
  add("lazy", 1, Exposure::deferred);  // never direct
  tools.push_back(app_tool("small__later", "small", Exposure::deferred));
  auto s = split(tools, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->offered.size(), 30u + 10u + 1u);
  EXPECT_EQ(s->offered.back().id, "tool_search");
  // Lists the applications that have tools on demand, with the number of those tools. All of big1
  // is offered, so it is absent. The application small appears with 1, since its ten direct tools
  // are not counted.
  ASSERT_EQ(s->applications.size(), 3u);
  EXPECT_EQ(s->applications[0].first.id, "big2");
  EXPECT_EQ(s->applications[0].second, 120u);
  EXPECT_EQ(s->applications[1].first.id, "lazy");
  EXPECT_EQ(s->applications[2].first.id, "small");
  EXPECT_EQ(s->applications[2].second, 1u);
}

// Each definition is 44 units of fixed JSON, 8 of name and 2400 of description, so 2452 / 4 = 613
// tokens, and ten of them cost 6130. That is affordable with a window of 40000 and not with 20000;
// with no window given the application stays direct.
TEST(ToolSearchSplit, TokenBudgetFollowsTheContextWindow) {
  // One direct application costing between 5000 and 10000 tokens.
  std::vector<ToolDefinition> tools;
  for (int i = 0; i < 10; ++i) {
    tools.push_back(app_tool("docs__t" + std::to_string(i), "docs", Exposure::direct, std::string(2400, 'd')));
  }
  std::uint64_t cost = 0;
  for (const auto& t : tools) cost += declared_tokens(t);
  // These bounds guard the table below. If the cost left this range, a row could fail, or pass
  // without testing the budget.
  ASSERT_GT(cost, 5000u);
  ASSERT_LT(cost, 10000u);
  struct Case {
    std::optional<std::uint32_t> window;
    bool direct;
  };
  const Case cases[] = {{std::nullopt, true}, {40000, true}, {20000, false}};
  for (const auto& c : cases) {
    auto s = split(tools, c.window);
    ASSERT_TRUE(s);
    // The list holds one application and no deferred tools, so an empty on-demand list means that
    // it was taken directly.
    EXPECT_EQ(s->on_demand.empty(), c.direct);
  }
}

TEST(ToolSearchSplit, DeclaredTokensCountUtf16Units) {
  // Four units make a token and the remainder is rounded up: 46 / 4 = 11.5 becomes 12.
  EXPECT_EQ(declared_tokens(tool("a", "b")), 12u);  // {"name":"a","description":"b","parameters":{}}: 46 units
  // Three emoji replace the letter b, giving 51 units and 12.75, so 13. Counting code points would
  // give 48 units and 12 tokens, and counting UTF-8 bytes 57 and 15, so the expected value tells
  // the three apart.
  EXPECT_EQ(declared_tokens(tool("a", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80")), 13u);  // 45 + 2 * 3 units
}

// The section shows the first line of a description that is not blank, trimmed, and leaves out the
// colon when there is none. The second tool of b keeps its default text, yet the line for b shows
// no description: the application's first tool speaks for it.
TEST(ToolSearchSplit, SectionText) {
  std::vector<ToolDefinition> tools = {app_tool("a__1", "a"), app_tool("b__1", "b"), app_tool("b__2", "b"),
                                       app_tool("c__1", "c")};
  tools[0].namespace_->description = "  First line\r\nsecond line";
  tools[1].namespace_->description = " \n ";
  tools[3].namespace_->description = "\n  Only later ";
  auto s = split(tools, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->section(),
            "\n\nApplications whose tools are loaded on demand: find and load them with tool_search before calling "
            "them.\n- a app: First line (1 tools)\n- b app (2 tools)\n- c app: Only later (1 tools)");
}

// The arguments stay empty because the split needs only the id and the name of a call to match it
// with its result.
Message call_message(std::vector<std::pair<std::string, std::string>> calls) {
  Message m;
  m.role = "assistant";
  for (auto& [id, name] : calls) m.parts.emplace_back(Part::Call{id, name, json::Object(), std::nullopt});
  return m;
}

Message result_message(std::string id, std::string_view value) {
  Message m;
  m.role = "tool";
  m.parts.emplace_back(Part::Result{std::move(id), parse(value)});
  return m;
}

// Results are read in message order, so c3 comes before c1. From c3 come a__3, while "gone" is not
// a known tool and 7 is not a string. The result c2 is ignored because its call was to another
// tool. Then c1 adds a__1, and its repeated a__3 is not added again. The list is accepted both at
// the top level and under "data".
TEST(ToolSearchSplit, LoadedToolsFollowTheConversation) {
  auto s = split({app_tool("a__1", "a"), app_tool("a__2", "a"), app_tool("a__3", "a")}, std::nullopt);
  ASSERT_TRUE(s);
  const std::vector<Message> messages = {
      call_message({{"c1", "tool_search"}, {"c2", "other"}, {"c3", "tool_search"}}),
      result_message("c3", R"({"loaded":[{"name":"a__3"},{"name":"gone"},{"name":7}]})"),
      result_message("c2", R"({"data":{"loaded":[{"name":"a__2"}]}})"),
      result_message("c1", R"({"outcome":"succeeded","data":{"loaded":[{"name":"a__1"},{"name":"a__3"}]}})"),
  };
  EXPECT_EQ(ids(s->loaded(messages)), (Words{"a__3", "a__1"}));
}

// Follows the whole loop: split, search, recorded result, loaded tools. The result is passed on as
// JSON, so this breaks if the tool writes a shape that loaded does not read. The mail tool shares
// no word with the query and stays out.
TEST(ToolSearchTool, ASearchLoadsItsMatchesIntoLaterRequests) {
  std::vector<ToolDefinition> tools = {tool("plain_tool"), app_tool("crm__find_contact", "crm"),
                                       app_tool("crm__create_contact", "crm"), app_tool("mail__send", "mail")};
  auto s = split(tools, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(ids(s->offered), (Words{"plain_tool", "tool_search"}));
  ASSERT_TRUE(make_tool(tools, std::nullopt));
  // The named tool first, then the other contact tool of the same application.
  const auto result = ToolSearch(s->on_demand).run(parse(R"({"query":"crm__create_contact"})"));
  // The next request is built from the call and its recorded result.
  const std::vector<Message> messages = {call_message({{"c9", "tool_search"}}),
                                         result_message("c9", result.to_json())};
  EXPECT_EQ(ids(s->loaded(messages)), (Words{"crm__create_contact", "crm__find_contact"}));
  // What is loaded comes from the messages alone; with an empty conversation the same split loads
  // nothing.
  EXPECT_TRUE(s->loaded({}).empty());
}

// Twelve named tools all load although the default limit is 8, but thirty are cut to the ceiling
// of 20. An explicit limit is brought into range, 0 becoming 1 and 99 becoming 20. Arguments of
// the wrong type are not an error: they find nothing, and the call still succeeds.
TEST(ToolSearchTool, LimitsNotesAndEntries) {
  std::vector<ToolDefinition> tools;
  for (int i = 1; i <= 30; ++i) tools.push_back(app_tool("app__t" + std::to_string(i), "app", Exposure::deferred, "x"));
  const ToolSearch search_tool(tools);
  // Writes the first n ids into one query and sets no limit, so the count loaded is due to the
  // naming alone.
  auto naming = [](int n) {
    std::string q;
    for (int i = 1; i <= n; ++i) q += "app__t" + std::to_string(i) + " ";
    json::Object args;
    args["query"] = q;
    return json::Value(std::move(args));
  };
  struct Case {
    json::Value arguments;
    std::size_t loaded;
  };
  const Case cases[] = {
      {naming(12), 12}, {naming(30), 20},
      {parse(R"({"query":"app","limit":0})"), 1}, {parse(R"({"query":"app","limit":99})"), 20},
      {parse(R"({"query":7,"limit":"x"})"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::to_string(c.arguments));
    const auto result = search_tool.run(c.arguments);
    EXPECT_EQ(result.outcome, Outcome::succeeded);
    EXPECT_EQ(result.data.at("loaded").as_array().size(), c.loaded);
    // The note is chosen by whether anything was loaded, so an empty result tells the model so in
    // words.
    EXPECT_EQ(result.data.at("note").as_string(), c.loaded ? kLoadedNote : kNoMatchNote);
    EXPECT_TRUE(result.evidence.is_null());
  }

  // Three named tools whose other words are stop words: every tool ranks the same, so the default
  // limit of 8 shows.
  std::vector<ToolDefinition> alike;
  // Ten tools, two more than the default limit, so that the limit is what ends the list. The three
  // named ones are followed by five that match on "app".
  for (auto word : {"a", "an", "as", "at", "be", "by", "in", "is", "it", "of"})
    alike.push_back(tool(std::string("app__") + word, "x"));
  EXPECT_EQ(ToolSearch(alike).run(parse(R"({"query":"app__of app__a app__it"})")).data.at("loaded").as_array().size(),
            8u);

  // An entry takes the first line of the description as it stands, so a leading line break gives
  // an empty text, unlike the section, which skips blank lines. The "tool" key is written just for
  // the tool whose namespace has a tool name.
  std::vector<ToolDefinition> described = {app_tool("m__send", "m", Exposure::deferred, "\nSecond", "send"),
                                           tool("p__plain", "  Reads things. \r\nMore")};
  const auto result = ToolSearch(described).run(parse(R"({"query":"m__send p__plain"})"));
  EXPECT_EQ(json::to_string(result.data),
            R"({"loaded":[{"name":"m__send","description":"","tool":"send"},{"name":"p__plain",)"
            R"("description":"Reads things."}],)"
            R"("note":"Loaded. These tools can be called from your next response."})");
}

// Pins the complete definition, including the order of the keys and the text that the model reads.
// The schema's range for limit, 1 to 20, is the same range that run enforces on values outside it,
// so the two have to change together.
TEST(ToolSearchTool, Definition) {
  const auto d = definition();
  EXPECT_EQ(
      json::to_string(d.to_value()),
      R"({"id":"tool_search","version":1,"description":"Search the tools of the applications listed as loaded on )"
      R"(demand, and load the matches. Loaded tools can be called from your next response and stay available for )"
      R"(the rest of the conversation. Search by what you need to do, an application name, or tool names; every )"
      R"(tool the query names is loaded. Loading a tool never grants permission to use it.","schema":{"type":)"
      R"("object","properties":{"query":{"type":"string","minLength":1,"maxLength":500},"limit":{"type":)"
      R"("integer","minimum":1,"maximum":20}},"required":["query"],"additionalProperties":false},"effect":)"
      R"("read","resources":[],"timeout_ms":10000,"independent_read":true})");
}

}  // namespace
}  // namespace kovra::agent_core::tool_search
