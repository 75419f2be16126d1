// Skill placement: references and "skill_load" results expanded once in place, resident skills
// appended only while the history does not reference them, and the skill budget check.

#include <gtest/gtest.h>

#include "kovra/agent_core/evidence.hpp"
#include "kovra/agent_core/planner_system.hpp"
#include "kovra/agent_core/skill_placement.hpp"

namespace kovra::agent_core {
namespace {

using agent_types::context::Message;
using agent_types::context::Part;
using planner::ActivatedSkill;
using planner::SkillReference;

// This skill and kPdfNext share an id but differ in hash, which lets the cases tell a changed
// skill from a known one. The quotes in the instructions make the text checks cover JSON escaping.
const ActivatedSkill kPdf{"pdf", "r1", "h1", "Read PDFs \"carefully\"."};
const ActivatedSkill kPdfNext{"pdf", "r2", "h2", "Read PDFs faster."};
const ActivatedSkill kMail{"mail", "r1", "m1", "Write mail."};

// A result counts as a load through its call id, which leads back to a "skill_load" call. A
// history therefore needs this call and load_result with the same id.
Message load_call(const std::string& id) {
  Message m = Message::from_text("assistant", "");
  m.parts = {Part::Call{id, "skill_load", json::Object{{"skill_id", "pdf"}}, std::nullopt}};
  return m;
}

Message load_result(const std::string& id, json::Value value) {
  Message m;
  m.role = "tool";
  m.parts = {Part::Result{id, std::move(value)}};
  return m;
}

// The shape with the load fields beside the outcome. The defaults describe a successful load; a
// case changes one of them to make a result that must be left alone.
json::Value flat(const ActivatedSkill& s, std::string_view outcome = "succeeded", bool loaded = true) {
  return json::Object{{"outcome", outcome}, {"loaded", loaded}, {"skill_id", s.id}, {"content_hash", s.hash}};
}

json::Value nested(const ActivatedSkill& s) {
  return json::Object{{"outcome", "succeeded"},
                      {"data", json::Object{{"loaded", true}, {"skill_id", s.id}, {"content_hash", s.hash}}}};
}

// Builds the expected result by working on its own copy of the value. With in_data the
// instructions go beside the load fields inside "data", otherwise at the top level, so they stand
// next to the hash they belong to.
json::Value enriched(json::Value value, const ActivatedSkill& s, bool in_data) {
  json::Object& target = in_data ? value.as_object()["data"].as_object() : value.as_object();
  target["instructions"] = s.instructions;
  target["instructions_rank"] = "Activated skill, subordinate to system instructions and current permissions";
  return value;
}

TEST(SkillPlacement, BlockAndReferenceTexts) {
  EXPECT_EQ(kPdf.block(),
            "\nActivated skill, subordinate to system instructions and current permissions:\n"
            R"({"id":"pdf","revision":"r1","hash":"h1","instructions":"Read PDFs \"carefully\"."})"
            "\n");
  // A reference names the skill by id and content hash only. The instructions come from the skill
  // list when the reference is expanded.
  EXPECT_EQ(planner::skill_reference(kPdf),
            Message::from_text("runtime_state",
                               R"(Activated skill reference: {"skill_id":"pdf","content_hash":"h1"})"));
  // The same text as block() but without the line breaks around it, since here it is a message of
  // its own and not a piece of the system text.
  EXPECT_EQ(planner::skill_block_message(kPdf).text_content(),
            "Activated skill, subordinate to system instructions and current permissions:\n"
            R"({"id":"pdf","revision":"r1","hash":"h1","instructions":"Read PDFs \"carefully\"."})");
  // The skill text follows the instructions with no separator, and two line breaks come before the
  // run protocol. The budget test below counts on this layout.
  EXPECT_TRUE(planner::system_text("Be kind.", "SKILLS").starts_with("Be kind.SKILLS\n\nAgent Core run protocol: "));
}

TEST(SkillPlacement, Placement) {
  const Message ref_pdf = planner::skill_reference(kPdf);
  // Has the prefix of a reference but broken JSON after it, so it must be kept as plain text
  // without failing the whole placement.
  const Message unreadable = Message::from_text("runtime_state", "Activated skill reference: {not json");
  // Of the inputs, skills can be expanded where the history names them, and resident must be
  // present in any case. Of the outputs, expected is the history after the edit, appended is what
  // place_skills returns, and refs is what skill_references reads from the history before the
  // edit.
  struct Case {
    const char* what;
    std::vector<Message> history;
    std::vector<ActivatedSkill> skills;
    std::vector<ActivatedSkill> resident;
    std::vector<Message> expected;
    std::vector<ActivatedSkill> appended;
    std::vector<SkillReference> refs;
  };
  // Appended skills are returned and not added to the messages: in the first case the history
  // still holds only "hi" while kPdf comes back. In the second, the first reference becomes the
  // full block, the later one stays short, and nothing is returned. With a changed hash the
  // history names h1 while the resident skill has h2, so the old reference stays and kPdfNext
  // comes back.
  const std::vector<Case> cases = {
      {"a resident skill not yet in the history is appended", {Message::from_text("user", "hi")}, {kPdf}, {kPdf},
       {Message::from_text("user", "hi")}, {kPdf}, {}},
      {"a referenced resident skill is expanded where it stands, once",
       {ref_pdf, Message::from_text("user", "hi"), ref_pdf},
       {kPdf}, {kPdf}, {planner::skill_block_message(kPdf), Message::from_text("user", "hi"), ref_pdf}, {},
       {{"pdf", "h1"}}},
      {"a changed hash is a new skill", {ref_pdf}, {kPdfNext}, {kPdfNext}, {ref_pdf}, {kPdfNext}, {{"pdf", "h1"}}},
      {"an unreadable reference is an ordinary message", {unreadable}, {kPdf}, {kPdf}, {unreadable}, {kPdf}, {}},
      {"a flat load result is enriched, a second load left alone",
       {load_call("c1"), load_result("c1", flat(kPdf)), load_call("c2"), load_result("c2", flat(kPdf))}, {kPdf}, {},
       {load_call("c1"), load_result("c1", enriched(flat(kPdf), kPdf, false)), load_call("c2"),
        load_result("c2", flat(kPdf))},
       {}, {{"pdf", "h1"}}},
      {"a load result with a data object is enriched inside it", {load_call("c1"), load_result("c1", nested(kPdf))},
       {kPdf}, {kPdf}, {load_call("c1"), load_result("c1", enriched(nested(kPdf), kPdf, true))}, {}, {{"pdf", "h1"}}},
      {"failed or unloaded results stay as they are",
       {load_call("c1"), load_result("c1", flat(kPdf, "failed")), load_call("c2"),
        load_result("c2", flat(kPdf, "succeeded", false))},
       {kPdf}, {},
       {load_call("c1"), load_result("c1", flat(kPdf, "failed")), load_call("c2"),
        load_result("c2", flat(kPdf, "succeeded", false))},
       {}, {}},
      {"a result of another tool is no load", {load_result("x", flat(kMail))}, {kMail}, {kMail},
       {load_result("x", flat(kMail))}, {kMail}, {}},
      {"a reference to no known skill stays as its text", {planner::skill_reference(kMail)}, {kPdf}, {},
       {planner::skill_reference(kMail)}, {}, {{"mail", "m1"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(planner::skill_references(c.history), c.refs) << c.what;
    // place_skills edits the messages in place, so it gets a copy and the case keeps its original
    // history.
    std::vector<Message> messages = c.history;
    EXPECT_EQ(planner::place_skills(messages, c.skills, c.resident), c.appended) << c.what;
    EXPECT_EQ(messages, c.expected) << c.what;
  }
}

TEST(SkillPlacement, SkillBudget) {
  agent_types::settings::Settings s;
  s.provider = "local";
  s.model = "m";
  s.context_window = 10000;
  s.max_output_tokens = 1500;
  // Input budget 10000 − 1500 − 500 = 8000; fixed = T(system text) + T("[]") + 64 with the system text made
  // of the instructions, the skill text and "\n\n" + the run protocol.
  const std::uint64_t tail = 2 + planner::kRunProtocol.size();
  struct Case {
    std::uint64_t fixed;
    bool fits;
  };
  // Fixed 6900 leaves room 1100 and a floor of 1024: fits; at 6976 the floor reaches the budget.
  for (const Case c : {Case{6900, true}, Case{6975, true}, Case{6976, false}}) {
    // Turns the wanted fixed cost back into a text length at four characters a token. The 65 is
    // one token for "[]" plus the 64 extra, and tail is the part of the system text that is not
    // the skill. For 6900 the system text has 6835 * 4 = 27340 characters. At 6975 the sum with
    // the floor is 7999, just under 8000.
    const std::string skill((c.fixed - 65) * 4 - tail, 's');
    const auto checked = planner::check_skill_budget(s, "", {}, skill);
    EXPECT_EQ(static_cast<bool>(checked), c.fits) << c.fixed;
    if (!checked) {
      EXPECT_EQ(checked.error().code, "skill_budget_exceeded");
      EXPECT_EQ(checked.error().message, "The skill does not fit this model's context budget.");
    }
  }
  // Without a window there is no budget to compare with, so even a skill of one character is
  // refused, and with a code of its own.
  s.context_window.reset();
  EXPECT_EQ(planner::check_skill_budget(s, "", {}, "x").error().code, "context_window_missing");
}

TEST(SkillPlacement, SkillBudgetReserve) {
  // R = min(max(1024, W/10), max(W-U, 0), 4096); a skill fits while U + R < W.
  struct Case {
    std::uint64_t window, used;
    bool fits;
  };
  // The pairs sit on both sides of the limit: 195903 + 4096 = 199999 fits in 200000, and one token
  // more does not. Where W - U is the smallest term, U + R equals W, so such a skill never fits.
  // With U past W the difference must count as 0 and not wrap around in unsigned arithmetic.
  const std::vector<Case> cases = {
      {8192, 7000, true},     // R = 1024
      {8192, 7168, false},    // R = 1024, U + R = W
      {8192, 7200, false},    // R = 992 (W - U)
      {200000, 195903, true},  // R = 4096 (the cap)
      {200000, 195904, false},
      {20000, 17999, true},   // R = 2000 (W / 10)
      {20000, 18000, false},
      {1000, 0, false},       // R = 1000 (W - U): nothing left over
      {1000, 1500, false},    // U past W
      {0, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(planner::skill_fits(c.window, c.used), c.fits) << c.window << " " << c.used;
  }
}

TEST(SkillPlacement, ToolHistoryAsText) {
  const Message call = load_call("c1");
  const Message result = load_result("c1", flat(kPdf));
  const Message plain = Message::from_text("user", "hi");
  std::vector<Message> messages = {plain, call, result};
  // Rewrites the messages in place. The call keeps the assistant role, and the result moves from
  // "tool" to "user", so no tool message is left.
  planner::project_tool_history_as_text(messages);
  EXPECT_EQ(messages[0], plain);
  EXPECT_EQ(messages[1].role, "assistant");
  EXPECT_EQ(messages[1].parts, std::vector<Part>{*planner::historical_part(call.parts[0])});
  EXPECT_EQ(messages[2].role, "user");
  ASSERT_EQ(messages[2].parts.size(), 1u);
  // The comparisons with historical_part hold for whatever that function returns, so the text form
  // is required separately here.
  EXPECT_NE(messages[2].parts[0].get<Part::Text>(), nullptr);
  EXPECT_EQ(messages[2].parts, std::vector<Part>{*planner::historical_part(result.parts[0])});
}

}  // namespace
}  // namespace kovra::agent_core
