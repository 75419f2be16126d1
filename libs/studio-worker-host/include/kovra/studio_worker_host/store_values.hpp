#pragma once
// Values between SQLite and JSON: a result column as a JSON value (a blob as its length, a
// non-finite real as null, text made well-formed), and a JSON parameter as the SQLite value it
// binds as (never a blob).

#include <cstdint>
#include <string>
#include <variant>

#include "kovra/base/json.hpp"

struct sqlite3_stmt;

namespace kovra::studio_worker_host {

// Column `column` of the statement's current row.
json::Value row_to_json(sqlite3_stmt* stmt, int column);

struct SqlNull {};
using SqlValue = std::variant<SqlNull, std::int64_t, double, std::string>;

SqlValue json_to_sql(const json::Value& value);

// Binds `value` to placeholder `index` (from 1); SQLite's result code.
int bind_sql_value(sqlite3_stmt* stmt, int index, const SqlValue& value);

// The bytes as text, each maximal ill-formed UTF-8 sequence replaced by one U+FFFD.
std::string well_formed_text(std::string_view bytes);

}  // namespace kovra::studio_worker_host
