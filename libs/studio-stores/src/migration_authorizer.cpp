// What a migration's own statements may do, and the rule behind each refusal; what its text may
// hold; and the reason a failed or stopped migration gives.

#include <sqlite3.h>

#include <optional>
#include <string>

#include "kovra/base/sqlite.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/studio_contract/reserved_names.hpp"
#include "kovra/studio_contract/store_sql_rules.hpp"
#include "kovra/studio_stores/migrate.hpp"

namespace kovra::studio_stores {
namespace {

// A name from the migration's own text, as a refusal quotes it: cut at a character boundary.
std::string text_of(std::string_view name) {
  constexpr std::size_t kQuotedCharacters = 64;
  return std::string(name.substr(0, unicode::prefix_bytes(name, kQuotedCharacters)));
}

std::string text_of(const char* text) { return text != nullptr ? text_of(std::string_view(text)) : std::string(); }

std::string function_rule(std::string_view name) { return "không được gọi hàm " + text_of(name) + "."; }

// The same rule, naming the object whose SQL makes the call.
std::string function_rule(std::string_view name, std::string_view object) {
  return "không được gọi hàm " + text_of(name) + " (" + std::string(object) + ").";
}

bool reserved(const char* table) { return table != nullptr && studio_contract::is_reserved_name(table); }

// The rule a request breaks, worded for the Studio's author; empty when it breaks none.
std::string broken_rule(const MigrationAuthority& authority, int action, const char* a1, const char* a2) {
  if (action == SQLITE_FUNCTION && studio_contract::outside_store_sql(action, a1, a2)) return function_rule(a2);
  if (studio_contract::outside_store_sql(action, a1, a2)) {
    return "bảng ảo chỉ được dùng module " + std::string(studio_contract::kStoreTableModule) + " (" + text_of(a2) +
           ").";
  }
  if (studio_contract::is_full_text_pragma(action, a1, a2)) return {};
  if (authority.running_alter && studio_contract::is_added_column_check(action, a1, a2, authority.altered)) return {};
  if (studio_contract::changes_reserved_schema(action, a1, a2)) {
    return "không được tạo, đổi hay xóa đối tượng mang tên " + std::string(studio_contract::kReservedNamePrefix) +
           "… hay gắn với các bảng đó của Kovra.";
  }
  switch (action) {
    case SQLITE_PRAGMA:
      return "không được dùng PRAGMA (" + text_of(a1) + ").";
    case SQLITE_TRANSACTION:
      return "không được mở, lưu hay hủy giao dịch; Kovra chạy mọi migration trong một giao dịch.";
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return "không được gắn hay tách cơ sở dữ liệu khác.";
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_READ:
      if (reserved(a1)) return "không được đọc hay ghi bảng " + text_of(a1) + " của Kovra.";
      return {};
    default:
      return {};
  }
}

// What names an object in a refusal: its kind and its name.
std::string object_text(const studio_contract::SchemaCall& call) {
  const std::string_view kind = call.type == "table"   ? "bảng"
                                : call.type == "index" ? "chỉ mục"
                                                       : std::string_view(call.type);
  return std::string(kind) + " " + text_of(call.name);
}

std::string refused_call_text(std::string_view function) {
  return studio_contract::refused_function_text(text_of(function));
}

}  // namespace

Result<void> check_migration_text(std::string_view sql, MigrationAuthority& authority) {
  if (sql.find('\0') == std::string_view::npos) return {};
  authority.refusal = "văn bản không được chứa ký tự NUL (byte 0): SQLite bỏ qua mọi thứ sau ký tự đó.";
  return Error::coded(sqlite::kErrorCode, studio_contract::kReservedRefusal);
}

Result<void> check_statement_text(std::string_view statement, MigrationAuthority& authority) {
  if (!authority.writes_table_text) return {};
  const auto refusal = studio_contract::refused_sql_text(statement);
  if (!refusal || refusal->kind != studio_contract::SqlTextRefusal::Kind::function) return {};
  authority.refusal = function_rule(refusal->function);
  return Error::coded(sqlite::kErrorCode, refused_call_text(refusal->function));
}

Result<std::vector<studio_contract::SchemaCall>> held_calls(sqlite::Database& db) {
  return studio_contract::schema_calls(db.handle());
}

Result<void> check_migration_schema(sqlite::Database& db, const std::vector<studio_contract::SchemaCall>& held,
                                    MigrationAuthority& authority) {
  KOVRA_TRY(const auto calls, studio_contract::schema_calls(db.handle()));
  if (calls.empty()) return {};
  if (const auto* made = studio_contract::first_new_call(held, calls)) {
    authority.refusal = function_rule(made->function, object_text(*made));
    return Error::coded(sqlite::kErrorCode, refused_call_text(made->function));
  }
  // What the store held before the migration is the store's, not the migration's doing.
  const auto& kept = calls.front();
  authority.refusal = object_text(kept) + " có sẵn trong kho từ trước migration này gọi hàm " +
                      text_of(kept.function) + "; cần một migration xóa hay sửa nó.";
  return Error::coded(sqlite::kErrorCode, refused_call_text(kept.function));
}

void explain_failed_batch(sqlite::Database& db, const std::vector<studio_contract::SchemaCall>& held,
                          MigrationAuthority& authority) {
  if (!authority.refusal.empty()) return;
  const auto calls = studio_contract::schema_calls(db.handle());
  if (!calls) return;
  if (const auto* made = studio_contract::first_new_call(held, *calls)) {
    authority.refusal = function_rule(made->function, object_text(*made));
  }
}

std::string migration_time_rule(std::chrono::milliseconds limit) {
  const auto seconds = (limit.count() + 999) / 1000;
  return "các migration của kho chưa chạy xong sau " + std::to_string(seconds) + " giây nên đã bị dừng.";
}

std::string migration_failure_reason(std::string_view message) {
  constexpr std::size_t kReasonCharacters = 300;
  const std::string_view text = unicode::trim(message);
  std::string line;
  std::size_t at = 0;
  for (std::size_t n = 0; at < text.size() && n < kReasonCharacters; ++n) {
    // Control characters (a RAISE message's line feeds) become spaces, ill-formed bytes U+FFFD.
    const char32_t c = unicode::next(text, at);
    unicode::append(line, c < 0x20 ? U' ' : c);
  }
  if (at < text.size()) line += "…";
  if (line.empty() || line.back() != '.') line += '.';
  return line;
}

int migration_authorizer(void* context, int action, const char* a1, const char* a2, const char*,
                         const char*) noexcept {
  auto& authority = *static_cast<MigrationAuthority*>(context);
  try {
    // The table a statement alters, noted while it compiles: SQLite checks the rows of that table
    // while it runs. Held whole, since it is compared, never quoted.
    if (action == SQLITE_ALTER_TABLE && !authority.running_alter) authority.altered = a2 != nullptr ? a2 : "";
    if (studio_contract::writes_table_text(action)) authority.writes_table_text = true;
    std::string rule = broken_rule(authority, action, a1, a2);
    if (rule.empty()) return SQLITE_OK;
    if (authority.refusal.empty()) authority.refusal = std::move(rule);
    return SQLITE_DENY;
  } catch (...) {
    // Nothing unwinds through SQLite: a rule that cannot be worded still refuses.
    return SQLITE_DENY;
  }
}

}  // namespace kovra::studio_stores
