// Contracts, definitions and outcomes derived from tool specs.

#include <gtest/gtest.h>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/tools_common/process.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::tools {
namespace {

using agent_types::Effect;

// All specs here share one schema, a required string called path, whatever the tool's name. An
// exec spec therefore doesn't declare a command, and tests that validate arguments do so through
// path.
ToolSpec spec(std::string name, Effect effect, ToolFamily family) {
  json::Object properties;
  properties.emplace("path", json::Object{{"type", "string"}});
  return ToolSpec::make(std::move(name), "d", std::move(properties), {"path"}, effect, family);
}

// Contracts are compared as text, so the order of the members counts as well as their values.
TEST(ToolSpec, Contracts) {
  struct Case {
    ToolSpec spec;
    std::string expected;
  };
  // Ends every expected contract in the table. It begins with a comma and closes the object, so
  // the rows stop right after the retry member.
  const std::string tail = R"(,"cancellation":"cooperative; already dispatched effects are not undone"})";
  // The retry rule follows the effect: a read may be run afresh, while write and unknown must be
  // reconciled first. Execution also depends on the family: read and process_status are both
  // reads, but only the files one is an independent read. The two action families have contract
  // version 2, the others shown here version 1.
  const std::vector<Case> cases = {
      {spec("read", Effect::read, ToolFamily::Files),
       R"({"id":"read","version":1,"group":"files","effect":"read","resource":"files","execution":"independent_read",)"
       R"("retry":"fresh_read_only")" +
           tail},
      {spec("edit", Effect::write, ToolFamily::Files),
       R"({"id":"edit","version":1,"group":"files","effect":"write","resource":"files","execution":"sequential",)"
       R"("retry":"reconcile_before_retry")" +
           tail},
      {spec("browser_action", Effect::unknown, ToolFamily::BrowserAction),
       R"({"id":"browser_action","version":2,"group":"browser","effect":"unknown","resource":"browser",)"
       R"("execution":"sequential","retry":"reconcile_before_retry")" +
           tail},
      {spec("process_status", Effect::read, ToolFamily::Process),
       R"({"id":"process_status","version":1,"group":"process","effect":"read","resource":"process",)"
       R"("execution":"sequential","retry":"fresh_read_only")" +
           tail},
      {spec("desktop_action", Effect::write, ToolFamily::DesktopAction),
       R"({"id":"desktop_action","version":2,"group":"computer","effect":"write","resource":"computer",)"
       R"("execution":"sequential","retry":"reconcile_before_retry")" +
           tail},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_string(c.spec.contract()), c.expected);
}

// Checks what a definition adds for dispatch: the closed schema, the resources a call uses, the
// time limit and whether reads may run independently.
TEST(ToolSpec, Definitions) {
  const auto read = spec("read", Effect::read, ToolFamily::Files).definition();
  EXPECT_EQ(
      json::to_string(read.schema),
      R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"],"additionalProperties":false})");
  EXPECT_TRUE(read.independent_read);
  EXPECT_EQ(read.resources, std::vector<std::string>{"files"});
  EXPECT_EQ(read.timeout_ms, 120000u);
  EXPECT_FALSE(spec("write", Effect::write, ToolFamily::Files).definition().independent_read);
  // Exec gets 1850 seconds, or 30 minutes and 50 seconds, against the 2 minutes of a file read.
  EXPECT_EQ(spec("exec", Effect::write, ToolFamily::Process).definition().timeout_ms, 1850000u);
  auto mcp = spec("srv__tool", Effect::unknown, ToolFamily::Mcp);
  // With a server selected, the definition's resource names that server, so tools of two servers
  // don't share one resource. The contract keeps the general "mcp".
  mcp.mcp = SelectedMcpTool{"srv", "Server", "tool", nullptr, nullptr};
  const auto d = mcp.definition();
  EXPECT_EQ(d.resources, std::vector<std::string>{"mcp:srv"});
  ASSERT_TRUE(d.namespace_);
  EXPECT_EQ(d.namespace_->tool_name, "tool");
  EXPECT_EQ(json::to_string(mcp.contract().at("resource")), R"("mcp")");
  // Validate returns an error or nothing, so an empty optional means the arguments were accepted.
  EXPECT_TRUE(spec("read", Effect::read, ToolFamily::Files).validate(json::Object{{"path", "a"}}) == std::nullopt);
  EXPECT_TRUE(spec("read", Effect::read, ToolFamily::Files).validate(json::Object{{"path", 1}}).has_value());
}

// Validation runs the schema first and the batch check second. For the action families a check is
// mandatory: without one even arguments that fit the schema are refused, with the code of that
// family.
TEST(ToolSpec, ActionBatchesAreReadAfterTheSchema) {
  std::vector<bool> asked;  // the surface flag of every batch read
  // Captures the vector by reference, so the copies stored in the specs all append to the same
  // list. The vector must outlive them.
  const BatchCheck reader = [&asked](const json::Value& arguments, bool browser) -> std::optional<Error> {
    asked.push_back(browser);
    if (arguments.at("path") == "ok") return std::nullopt;
    agent_core::invocation::RejectedBeforeDispatch r{"invalid_browser_action", "bad step",
                                                     json::Object{{"problem", "p"}}};
    // Packs the code into a plain Error; the loop below gets it back with
    // RejectedBeforeDispatch::from.
    return r.error();
  };
  struct Case {
    ToolFamily family;
    bool with_reader;
    json::Value arguments;
    std::string refusal;  // "" when accepted, "schema" for a schema violation, else the code
  };
  const std::vector<Case> cases = {
      {ToolFamily::BrowserAction, true, json::Object{{"path", "ok"}}, ""},
      {ToolFamily::BrowserAction, true, json::Object{{"path", "no"}}, "invalid_browser_action"},
      {ToolFamily::DesktopAction, true, json::Object{{"path", 3}}, "schema"},  // never reaches the reader
      {ToolFamily::DesktopAction, false, json::Object{{"path", "ok"}}, "invalid_desktop_action"},
      {ToolFamily::BrowserAction, false, json::Object{{"path", "ok"}}, "invalid_browser_action"},
      {ToolFamily::BrowserObserve, false, json::Object{{"path", "ok"}}, ""},
  };
  for (const auto& c : cases) {
    auto s = spec("act", Effect::unknown, c.family);
    if (c.with_reader) s.batch_check = reader;
    const auto refused = s.validate(c.arguments);
    std::string got;
    if (refused) {
      auto r = agent_core::invocation::RejectedBeforeDispatch::from(*refused);
      // An error that carries no rejection code is taken to be a schema violation, the only other
      // refusal in this table.
      got = r ? r->code : "schema";
    }
    EXPECT_EQ(got, c.refusal) << json::to_string(c.arguments);
  }
  // Only the first two rows reach the reader, and both are browser batches. The third row stops at
  // the schema, and the remaining ones have no reader to call.
  EXPECT_EQ(asked, (std::vector<bool>{true, true}));
}

// Feeds raw tool data to outcome() and compares the normalised text, again with the order of
// members counting.
TEST(ToolSpec, Outcomes) {
  struct Case {
    ToolSpec spec;
    std::string data;
    std::string expected;
  };
  // Exit code 0 gives succeeded and 2 gives failed. An unknown outcome such as "bogus" is
  // overwritten in place with uncertain, so it stays the first member. An MCP result without a
  // status is also uncertain, yet an empty process_cancel result succeeds. Data that isn't an
  // object is moved under "data", and executed:false turns a write into rejected.
  const std::vector<Case> cases = {
      {spec("process_status", Effect::read, ToolFamily::Process), R"({"status":"running"})",
       R"({"status":"running","outcome":"pending","tool_version":1})"},
      {spec("exec", Effect::write, ToolFamily::Process), R"({"status":"exited","exit_code":0})",
       R"({"status":"exited","exit_code":0,"outcome":"succeeded","tool_version":1})"},
      {spec("exec", Effect::write, ToolFamily::Process), R"({"status":"exited","exit_code":2})",
       R"({"status":"exited","exit_code":2,"outcome":"failed","tool_version":1})"},
      {spec("process_cancel", Effect::write, ToolFamily::Process), R"({})",
       R"({"outcome":"succeeded","tool_version":1})"},
      {spec("m", Effect::unknown, ToolFamily::Mcp), R"({"status":"completed"})",
       R"({"status":"completed","outcome":"succeeded","tool_version":1})"},
      {spec("m", Effect::unknown, ToolFamily::Mcp), R"({"x":1})", R"({"x":1,"outcome":"uncertain","tool_version":1})"},
      {spec("read", Effect::read, ToolFamily::Files), R"({"outcome":"bogus","a":1})",
       R"({"outcome":"uncertain","a":1,"tool_version":1})"},
      {spec("read", Effect::read, ToolFamily::Files), R"("text")",
       R"({"outcome":"succeeded","tool_version":1,"data":"text"})"},
      {spec("browser_observe", Effect::read, ToolFamily::BrowserObserve), R"("text")",
       R"({"outcome":"succeeded","tool_version":2,"data":"text","evidence":{"kind":"observation",)"
       R"("operation_performed":false,"task_completion":"not_evaluated","resource":{"observation_id":null,"url":null,)"
       R"("document_id":null,"tab_id":null,"session_generation":null}}})"},
      {spec("write", Effect::write, ToolFamily::Files), R"({"executed":false})",
       R"({"executed":false,"outcome":"rejected","tool_version":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_string(c.spec.outcome(json::parse(c.data).value())), c.expected) << c.data;
  }
}

// Checks which argument is shown as progress for a family and how its text is cleaned and cut.
TEST(ToolSpec, ProgressDetail) {
  const auto files = spec("read", Effect::read, ToolFamily::Files);
  EXPECT_EQ(files.progress_detail(json::Object{{"path", "src/a.txt"}}), "src/a.txt");
  // The escape character and the right-to-left override (U+202E, three bytes in UTF-8) are
  // dropped, leaving "ab". The literal is split because the final b would otherwise be read as
  // part of the last hex escape.
  EXPECT_EQ(files.progress_detail(json::Object{{"path", "a\x1b\xe2\x80\xae" "b"}}), "ab");
  // Text that holds only white space gives no detail at all, rather than an empty one.
  EXPECT_EQ(files.progress_detail(json::Object{{"path", " \t"}}), std::nullopt);
  // A command that isn't a string gives no detail, and process_status gives none even for a string
  // command.
  EXPECT_EQ(spec("exec", Effect::write, ToolFamily::Process).progress_detail(json::Object{{"command", 3}}),
            std::nullopt);
  EXPECT_EQ(spec("process_status", Effect::read, ToolFamily::Process).progress_detail(json::Object{{"command", "x"}}),
            std::nullopt);
  using tools_common::process::progress_excerpt;
  // One character over the limit: 2001 characters are cut to 2000, followed by a line break and an
  // ellipsis. Exactly 2000 pass unchanged, as the last check shows.
  const auto long_text = progress_excerpt(std::string(2001, 'x'));
  ASSERT_TRUE(long_text);
  EXPECT_EQ(*long_text, std::string(2000, 'x') + "\n…");
  EXPECT_EQ(progress_excerpt(std::string(2000, 'x')), std::string(2000, 'x'));
}

}  // namespace
}  // namespace kovra::tools
