// Values between SQLite and JSON. A blob is answered by its length so binary content never
// reaches the core as text; a real that JSON cannot hold (an infinity, NaN) reads as null.

#include "kovra/studio_worker_host/store_values.hpp"

#include <sqlite3.h>

#include <cmath>
#include <limits>

#include "kovra/base/utf8_check.hpp"

namespace kovra::studio_worker_host {

// Valid runs are copied whole and each malformed sequence becomes one U+FFFD, so a bad byte costs
// only itself: 61 FF 62 comes out as 61 EF BF BD 62. The result can be longer than the input, so
// the reserve is only a first guess.
std::string well_formed_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const unicode::Utf8Scan scan = unicode::scan_utf8(bytes);
    out.append(bytes.substr(0, scan.valid_up_to));
    if (scan.valid) break;
    out.append("\xEF\xBF\xBD");
    // With no error length the rest of the input counts as one bad sequence, so it gets a single
    // replacement and the loop ends.
    const std::size_t bad = scan.error_len ? *scan.error_len : bytes.size() - scan.valid_up_to;
    bytes.remove_prefix(scan.valid_up_to + bad);
  }
  return out;
}

// The type is asked before any value is read, because SQLite leaves it undefined once a column
// access has converted the value.
json::Value row_to_json(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT: {
      const double v = sqlite3_column_double(stmt, column);
      if (!std::isfinite(v)) return nullptr;
      return v;
    }
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      // Must follow sqlite3_column_text, which may convert the value to UTF-8; only then is this
      // the length of the bytes at `text`.
      const int size = sqlite3_column_bytes(stmt, column);
      if (text == nullptr) return json::String();
      return json::String(well_formed_text(std::string_view(text, static_cast<std::size_t>(size))));
    }
    case SQLITE_BLOB:
      return static_cast<std::int64_t>(sqlite3_column_bytes(stmt, column));
    default:
      return nullptr;
  }
}

SqlValue json_to_sql(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::null:
      return SqlNull{};
    case json::Kind::bool_:
      return std::int64_t{value.get_bool() ? 1 : 0};
    case json::Kind::int64:
      return value.get_int64();
    case json::Kind::uint64: {
      const std::uint64_t u = value.get_uint64();
      // SQLite integers are signed 64-bit. 9223372036854775807 still fits, while
      // 9223372036854775808 goes on as a double, which may round large values.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
      return static_cast<double>(u);
    }
    case json::Kind::double_:
      return value.get_double();
    case json::Kind::string:
      return std::string(value.get_string());
    default:
      return json::to_string(value);
  }
}

int bind_sql_value(sqlite3_stmt* stmt, int index, const SqlValue& value) {
  struct Binder {
    sqlite3_stmt* stmt;
    int index;
    int operator()(SqlNull) const { return sqlite3_bind_null(stmt, index); }
    int operator()(std::int64_t v) const { return sqlite3_bind_int64(stmt, index, v); }
    int operator()(double v) const { return sqlite3_bind_double(stmt, index, v); }
    int operator()(const std::string& v) const {
      // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so `value` may be gone
      // before the statement steps.
      return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  };
  return std::visit(Binder{stmt, index}, value);
}

}  // namespace kovra::studio_worker_host
