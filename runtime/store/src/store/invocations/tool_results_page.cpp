// The tool results page. A stored result or run configuration that does not read fails the page;
// arguments that do not read only cost the entry its command line.

#include "kovra/runtime/store/tool_results_page.hpp"

#include <vector>

#include "kovra/base/unicode.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {
namespace {

// Builds one page of write, edit and exec results, newest first. invocation_rows reads everything
// a page needs into Row values, apart from the files of commands, and tool_results turns those
// rows into JSON entries. exec entries are completed by add_exec_members from the process record,
// the arguments and command_files, while the other tools copy members of their result and add the
// workspace of the run. The query fetches beyond the page size so that tool_results can tell
// whether more rows follow.
struct Row {
  std::int64_t sequence = 0;
  std::string id, run_id, tool, result, configuration, arguments;
  std::optional<std::string> process_status;
  json::Value process_exit_code;
};

Result<std::vector<Row>> invocation_rows(sqlite::Database& db, std::string_view conversation_id, std::int64_t before,
                                         const std::optional<std::string>& invocation_id) {
  // Both joins are left joins, so an invocation without a run configuration or process record
  // still appears. The process is found through the id inside the exec result. A null
  // invocation_id switches that filter off. LIMIT 31 has to stay above kToolResultsPage, or the
  // page could never report a next cursor.
  KOVRA_TRY(auto stmt,
            detail::bound(db,
                          "SELECT i.rowid, i.id, i.run_id, i.tool, i.result, COALESCE(c.payload,'null'), "
                          "COALESCE(i.arguments,'null'), p.status, json_extract(p.payload,'$.exit_code') "
                          "FROM tool_invocations i LEFT JOIN run_configurations c ON c.run_id=i.run_id "
                          "LEFT JOIN process_records p ON i.tool='exec' AND json_valid(i.result) AND "
                          "p.id=json_extract(i.result,'$.id') "
                          "WHERE i.conversation_id=?1 AND i.result_sequence IS NOT NULL AND "
                          "i.tool IN ('write','edit','exec') AND i.rowid<?2 AND (?3 IS NULL OR i.id=?3) "
                          "ORDER BY i.rowid DESC LIMIT 31",
                          conversation_id, before, invocation_id));
  std::vector<Row> rows;
  for (;;) {
    KOVRA_TRY(const bool found, stmt.step());
    if (!found) return rows;
    // A row with a result_sequence but a NULL result is treated as damaged data and ends the whole
    // read.
    if (stmt.column_is_null(4)) return Error::coded("invalid_result", "Stored tool result is missing");
    Row row;
    row.sequence = stmt.column_int64(0);
    row.id = stmt.column_text(1);
    row.run_id = stmt.column_text(2);
    row.tool = stmt.column_text(3);
    row.result = stmt.column_text(4);
    row.configuration = stmt.column_text(5);
    row.arguments = stmt.column_text(6);
    row.process_status = detail::optional_text(stmt, 7);
    // A NULL exit code leaves the JSON null default in place instead of becoming 0, which would
    // read as success.
    if (!stmt.column_is_null(8)) row.process_exit_code = stmt.column_int64(8);
    rows.push_back(std::move(row));
  }
}

// An absent member adds no key, while a member that is present with the value null is copied as
// null.
void copy_member(json::Object& entry, const json::Value& result, std::string_view name) {
  const auto* object = result.if_object();
  if (object == nullptr) return;
  if (const auto* member = object->if_contains(name)) entry[name] = *member;
}

// Each missing level gives null, so the entry always has a workspace key even when the run had no
// configuration.
json::Value workspace_of(const json::Value& configuration) {
  const auto* object = configuration.if_object();
  if (object == nullptr) return nullptr;
  const auto* permissions = object->if_contains("permissions");
  if (permissions == nullptr || !permissions->is_object()) return nullptr;
  const auto* workspace = permissions->as_object().if_contains("workspace");
  return workspace ? *workspace : json::Value();
}

Result<json::Array> command_files(sqlite::Database& db, std::string_view invocation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT path, size FROM command_files WHERE invocation_id=?1 ORDER BY path",
                                     invocation_id));
  json::Array files;
  for (;;) {
    KOVRA_TRY(const bool found, stmt.step());
    if (!found) return files;
    json::Object file;
    file["path"] = stmt.column_text(0);
    file["size"] = stmt.column_int64(1);
    files.emplace_back(std::move(file));
  }
}

// Later sources override earlier ones: the exit code of the result is written first and that of
// the process record replaces it. If the result says 0 and the record has no exit code, the entry
// ends up with null.
Result<void> add_exec_members(sqlite::Database& db, const Row& row, const json::Value& result, json::Object& entry) {
  copy_member(entry, result, "exit_code");
  if (const auto* object = result.if_object()) {
    if (const auto* id = object->if_contains("id"); id != nullptr && id->is_string()) entry["process_id"] = *id;
  }
  if (row.process_status) {
    entry["process_status"] = *row.process_status;
    entry["exit_code"] = row.process_exit_code;  // keeps its place when the result had one
  }
  // Missing arguments arrive here as the text null, which parses but is not an object, so the
  // entry just gets no command.
  if (auto arguments = json::parse(row.arguments); arguments && arguments->is_object()) {
    const auto* command = arguments->as_object().if_contains("command");
    if (command != nullptr && command->is_string()) {
      if (auto line = command_preview(command->as_string())) entry["command"] = *line;
    }
  }
  KOVRA_TRY(auto files, command_files(db, row.id));
  if (!files.empty()) entry["files"] = std::move(files);
  return ok();
}

}  // namespace

// Gives the first line that is not blank, trimmed and cut to the preview length. For "\n  ls -la
// \npwd" the first line is empty and skipped, and the second gives "ls -la". A command of blank
// lines alone gives an empty optional.
std::optional<std::string> command_preview(std::string_view command) {
  while (true) {
    const std::size_t end = command.find('\n');
    // Without a newline, end is npos and substr takes the whole remainder, so the last line needs
    // no special case.
    const std::string_view line = unicode::trim(command.substr(0, end));
    // kCommandPreviewChars goes through prefix_bytes because substr needs a length in bytes, and
    // the two differ for non-ASCII text.
    if (!line.empty()) return std::string(line.substr(0, unicode::prefix_bytes(line, kCommandPreviewChars)));
    if (end == std::string_view::npos) return std::nullopt;
    command.remove_prefix(end + 1);
  }
}

Result<json::Object> tool_results(Store::Locked& store, std::string_view conversation_id, std::int64_t before,
                                  const std::optional<std::string>& invocation_id) {
  auto& db = store.connection();
  KOVRA_TRY(const auto rows, invocation_rows(db, conversation_id, before, invocation_id));
  json::Array items;
  // Rows past the page size only show that more exist. They are not parsed, so a damaged result
  // there does not fail this page.
  const std::size_t shown = std::min<std::size_t>(rows.size(), kToolResultsPage);
  for (std::size_t i = 0; i < shown; ++i) {
    const Row& row = rows[i];
    KOVRA_TRY(const auto result, json::parse(row.result));
    KOVRA_TRY(const auto configuration, json::parse(row.configuration));
    json::Object entry;
    entry["sequence"] = row.sequence;
    entry["id"] = row.id;
    entry["run_id"] = row.run_id;
    entry["tool"] = row.tool;
    const auto* object = result.if_object();
    const auto* outcome = object ? object->if_contains("outcome") : nullptr;
    // A missing outcome, or one that is not a string, is reported as uncertain.
    entry["outcome"] = outcome != nullptr && outcome->is_string() ? *outcome : json::Value("uncertain");
    if (row.tool == "exec") {
      KOVRA_TRY_VOID(add_exec_members(db, row, result, entry));
    } else {
      for (const auto* name : {"path", "after_hash", "verified", "diff", "diff_truncated"}) {
        copy_member(entry, result, name);
      }
      entry["workspace"] = workspace_of(configuration);
    }
    items.emplace_back(std::move(entry));
  }
  const bool more = rows.size() > static_cast<std::size_t>(kToolResultsPage);
  json::Object page;
  page["items"] = std::move(items);
  // The cursor is the sequence of the last entry shown, to be passed back as before, which is
  // exclusive. With a page size of 2 and rows 9, 7 and 4, the page shows 9 and 7, the cursor is 7
  // and the next page starts at 4. Null marks the end.
  page["next_cursor"] = more ? json::Value(rows[shown - 1].sequence) : json::Value();
  return page;
}

}  // namespace kovra::runtime::store
