// The status record's window over a process's output, its codes, and the archived record.

#include <gtest/gtest.h>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/tools_shell/processes.hpp"

namespace kovra::tools_shell::processes {
namespace {

// Checks the JSON that `snapshot` and `archive` make from a `Process` held in memory, and the
// answers of `owned_process` and `is_task_unit`; no process is started. The tests take their
// records from `record_with`, which varies output, status and exit code and keeps run, unit and
// lease path fixed, so that expected texts can be written out in full. Several checks compare
// serialized text, so the order of the members counts as well as their values.
Process record_with(std::string output, std::string status = "running", std::optional<std::int32_t> exit_code = {}) {
  Process record;
  record.run_id = "run-a";
  record.unit = "kovra-task-0123456789abcdef0123456789abcdef";
  record.status = std::move(status);
  record.output = std::move(output);
  record.exit_code = exit_code;
  record.lease_path = "/tmp/kovra-0/kovra-exec-lease-x";
  return record;
}

TEST(ProcessRecords, WindowOverTheOutput) {
  struct Case {
    std::string name;
    std::string output;
    std::uint64_t offset;
    std::string shown;
    std::uint64_t start;
    std::uint64_t next;
    bool more;
  };
  const std::string full(64000, 'a');
  // Offsets count bytes of the stored output, and a window holds at most 64000 of them. In the
  // last case offset 2 falls on the second byte of a two-byte character: that byte is shown as the
  // three-byte replacement character, yet the next offset is 4, the length of the stored text and
  // not of the shown one.
  const std::vector<Case> cases = {
      {"empty", "", 0, "", 0, 0, false},
      {"offset past the end", "abc", 10, "", 3, 3, false},
      {"exactly one window", full, 0, full, 0, 64000, false},
      {"one byte more", full + "b", 0, full, 0, 64000, true},
      {"the next page", full + "b", 64000, "b", 64000, 64001, false},
      {"edge inside a character", "x\xc3\xa9y", 2, "\xef\xbf\xbdy", 2, 4, false},
  };
  for (const auto& c : cases) {
    const json::Value out = snapshot("p1", record_with(c.output), c.offset);
    EXPECT_EQ(out.at("output"), json::Value(c.shown)) << c.name;
    EXPECT_EQ(out.at("offset"), json::Value(c.start)) << c.name;
    EXPECT_EQ(out.at("next_offset"), json::Value(c.next)) << c.name;
    EXPECT_EQ(out.at("has_more"), json::Value(c.more)) << c.name;
  }
}

TEST(ProcessRecords, CodesFollowStatusAndExitCode) {
  struct Case {
    std::string status;
    std::optional<std::int32_t> exit_code;
    std::string tail;  // the members after `preview`
  };
  // Neither the status nor the exit code decides alone: under `failed`, 127 brings a code and 1
  // does not, and 125 under `cancelled` brings none. A tail of "}" means that nothing may follow
  // `preview`.
  const std::vector<Case> cases = {
      {"failed", 127, R"(,"code":"process_spawn_failed"})"},
      {"failed", 1, "}"},
      {"exited", 0, "}"},
      {"exited", std::nullopt, "}"},
      {"exited", 126, R"(,"code":"process_exit_nonzero"})"},
      {"cleanup_unconfirmed", std::nullopt, R"(,"code":"process_cleanup_unconfirmed","worker_unconfirmed":true})"},
      {"cancelled", 125, "}"},
  };
  for (const auto& c : cases) {
    const std::string text = json::to_string(snapshot("p1", record_with("", c.status, c.exit_code), 0));
    EXPECT_TRUE(text.ends_with(R"("preview":false)" + c.tail)) << c.status << " " << text;
  }
  EXPECT_EQ(json::to_string(snapshot("p1", record_with("hi"), 0)),
            R"({"id":"p1","run_id":"run-a","unit":"kovra-task-0123456789abcdef0123456789abcdef","status":"running",)"
            R"("exit_code":null,"output":"hi","offset":0,"next_offset":2,"has_more":false,"log_truncated":false,)"
            R"("preview":false})");
}

TEST(ProcessRecords, ArchiveHoldsTheWholeOutputAndTheLease) {
  const std::string big(70000, 'z');
  // The archive carries all 70000 bytes, but its next offset and `has_more` still describe the
  // first window, so they do not tell how much output the record holds.
  const json::Value out = archive("p1", record_with(big));
  EXPECT_EQ(out.at("output").as_string().size(), big.size());
  EXPECT_EQ(out.at("next_offset"), json::Value(64000));
  EXPECT_EQ(out.at("has_more"), json::Value(true));
  const std::string text = json::to_string(out);
  EXPECT_TRUE(text.ends_with(R"("preview":false,"command_preview":null,"lease_path":"/tmp/kovra-0/kovra-exec-lease-x",)"
                             R"("isolated_process":false})"));
}

TEST(ProcessRecords, OwnershipAndUnits) {
  namespace invocation = agent_core::invocation;
  const Process record = record_with("");
  auto missing = owned_process(nullptr, "run-a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(invocation::RejectedBeforeDispatch::from(missing.error())->code, "process_not_found");
  auto other = owned_process(&record, "run-b");
  ASSERT_FALSE(other);
  EXPECT_EQ(invocation::RejectedBeforeDispatch::from(other.error())->reason, "Process belongs to another run.");
  EXPECT_TRUE(owned_process(&record, "run-a"));
  EXPECT_TRUE(is_task_unit("kovra-task-0123456789ABCDEF0123456789abcdef"));
  // Too few digits, a last digit that is not hexadecimal, and another prefix, which also has 28
  // digits where 32 are needed.
  for (const char* bad :
       {"kovra-task-0123", "kovra-task-0123456789abcdef0123456789abcdeg", "other-task-0123456789abcdef0123456789ab"}) {
    EXPECT_FALSE(is_task_unit(bad)) << bad;
  }
}

}  // namespace
}  // namespace kovra::tools_shell::processes
