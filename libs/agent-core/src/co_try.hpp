#pragma once
// KOVRA_TRY for coroutines, which must leave with co_return.

#include <utility>

#define KOVRA_CO_TRY_VOID(expr)                                  \
  do {                                                           \
    auto&& kovra_co_try_result_ = (expr);                        \
    if (!kovra_co_try_result_) co_return std::move(kovra_co_try_result_).error(); \
  } while (0)

#define KOVRA_CO_TRY_IMPL(tmp, decl, expr)     \
  auto&& tmp = (expr);                         \
  if (!tmp) co_return std::move(tmp).error();  \
  decl = std::move(tmp).value()
#define KOVRA_CO_TRY(decl, expr) KOVRA_CO_TRY_IMPL(KOVRA_CAT(kovra_co_try_, __LINE__), decl, expr)
