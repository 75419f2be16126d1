#pragma once
// Statements with their parameters bound in order, the one way our stores bind: `bind_all` binds
// its arguments to ?1, ?2, ... by their C++ type, and `bound`, `exec`, `texts` and `ask` take a
// statement from the connection's pool (Database::prepare_pooled) and bind it. Parameters are
// always bound, never pasted into the text.
//
// An argument binds as: text when it converts to std::string_view; an integer (bool as 0 or 1);
// a double; NULL for nullptr or std::nullopt; a blob for std::span<const unsigned char>; an
// std::optional as its value, or NULL when empty; an std::variant as the alternative it holds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::sqlite {

// A parameter whose kind is chosen at run time.
using Param = std::variant<std::string_view, std::int64_t, std::nullptr_t>;

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

template <class T>
Result<void> bind_one(Statement& stmt, int index, const T& value) {
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return stmt.bind_null(index);
  } else if constexpr (IsOptional<T>::value) {
    if (!value) return stmt.bind_null(index);
    return bind_one(stmt, index, *value);
  } else if constexpr (IsVariant<T>::value) {
    return std::visit([&](const auto& held) { return bind_one(stmt, index, held); }, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return stmt.bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    return stmt.bind_int64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return stmt.bind_double(index, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::span<const unsigned char>>) {
    return stmt.bind_blob(index, value);
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>, "no SQLite parameter kind for this type");
    return stmt.bind_text(index, std::string_view(value));
  }
}

}  // namespace detail

// Binds `args` to the parameters ?1, ?2, ... of `stmt`; the first failure ends it.
template <class... Args>
Result<void> bind_all(Statement& stmt, const Args&... args) {
  Result<void> out;
  int index = 0;
  (void)((out = detail::bind_one(stmt, ++index, args)) && ...);
  return out;
}

// The pooled statement of `sql` with `args` bound.
template <class... Args>
Result<Statement> bound(Database& db, std::string_view sql, const Args&... args) {
  KOVRA_TRY(Statement stmt, db.prepare_pooled(sql));
  KOVRA_TRY_VOID(bind_all(stmt, args...));
  return stmt;
}

// Runs the statement of `sql` with `args` bound, ignoring its rows.
template <class... Args>
Result<void> exec(Database& db, std::string_view sql, const Args&... args) {
  KOVRA_TRY(Statement stmt, bound(db, sql, args...));
  return stmt.run();
}

// The first column of every row of the statement of `sql` with `args` bound, as text.
template <class... Args>
Result<std::vector<std::string>> texts(Database& db, std::string_view sql, const Args&... args) {
  KOVRA_TRY(Statement stmt, bound(db, sql, args...));
  return stmt.texts();
}

// The first column of the first row as an integer truth value; false without a row.
template <class... Args>
Result<bool> ask(Database& db, std::string_view sql, const Args&... args) {
  KOVRA_TRY(Statement stmt, bound(db, sql, args...));
  KOVRA_TRY(const bool row, stmt.step());
  return row && stmt.column_int64(0) != 0;
}

}  // namespace kovra::sqlite
