#pragma once
// The error convention of every library: operations return Result<T>, failures carry a stable
// snake_case code, a sentence and optional parameters. No exception crosses our own interfaces.

#include <cassert>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/json/fwd.hpp>

namespace kovra {

struct Error final {
 private:
  // What a failure says lives in one block that no one changes once it is made, shared by every
  // copy: copying or moving a failure is a pointer's copy, which cannot throw, so a Result that is
  // moved while memory is refused (the Studio worker refuses it by design) moves its failure too.
  struct Payload {
    std::string code;
    std::string message;
    std::shared_ptr<const boost::json::object> params;
  };
  std::shared_ptr<const Payload> payload_;  // never null: every failure is made with its payload

 public:
  // What a failure says, read only: the members are const views of the shared payload, so none is
  // assigned, swapped, exchanged or bound to a reference that writes once the failure is made, and
  // no failure changes under whoever holds it. A place that adds context makes another failure
  // (`with_message`).
  const std::string& code;     // stable snake_case code, or the reader's own kind ("json")
  const std::string& message;  // the sentence shown to the person, the model or the log
  const std::shared_ptr<const boost::json::object>& params;  // optional details; may be null

  // The code of a failure: a snake_case name ("run_busy"; the engine's own marks begin with "__").
  // A code written in the source where a Code is taken, a literal or a named constant, is checked
  // as the program compiles, so a sentence or a word in capitals written there does not build;
  // a code known only at run time (a peer's, a stored record's, another failure's, a parameter) is
  // taken through `read`, which checks nothing and says so where it stands. A Code only views its
  // text: it is made where it is used, or kept in a table of constants.
  class Code {
   public:
    consteval Code(const char* text) : text_(text) { check(text_); }       // NOLINT implicit
    consteval Code(std::string_view text) : text_(text) { check(text_); }  // NOLINT implicit
    static Code read(std::string_view text) noexcept { return Code(text, 0); }
    std::string_view text() const noexcept { return text_; }

   private:
    constexpr Code(std::string_view text, int) noexcept : text_(text) {}
    // [a-z][a-z0-9]* words joined by single underscores, after an optional "__".
    static consteval void check(std::string_view text) {
      if (text.starts_with("__")) text.remove_prefix(2);
      if (text.empty() || text.front() < 'a' || text.front() > 'z' || text.back() == '_') not_a_code_word();
      char before = 0;
      for (const char c : text) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!word && (c != '_' || before == '_')) not_a_code_word();
        before = c;
      }
    }
    // Not constant: a check that reaches it does not compile, and the compiler names it.
    static void not_a_code_word();
    std::string_view text_;
  };

  // The one way to make a coded failure. Without a sentence the message is the code itself (a
  // refusal its code says all about). Params stay null unless given, and that decides the reply on
  // the desktop wire (rpc::response_line): a failure with params is a service error, its code
  // standing for code and message and its params beside them, unless they mark a kind the reply
  // builder knows; one without answers the request's fallback code with its sentence. A typed kind
  // that others recognise by its fields keeps its own factory, built on these.
  static Error coded(Code code) { return Error(std::string(code.text()), std::string(code.text())); }
  static Error coded(Code code, std::string_view sentence) {
    return Error(std::string(code.text()), std::string(sentence));
  }
  static Error coded(Code code, std::string_view sentence, boost::json::object params);

  // The same failure told with another sentence (context added before or after the cause's): its
  // code and params are kept.
  Error with_message(std::string_view sentence) const { return Error(code, std::string(sentence), params); }

  // Copied and moved (either shares the payload, so the source stays whole), never assigned: a
  // holder that gets another failure makes it anew (an std::optional<Error> is emplaced, a Result
  // rebuilt).
  Error(const Error& other) noexcept : Error(other.payload_) {}
  Error(Error&& other) noexcept : Error(other.payload_) {}

  bool operator==(const Error& other) const { return code == other.code && message == other.message; }

 private:
  // Private, and Error final, so that no failure is built by hand: `Error("x", "y")`, a braced
  // `{"x", "y"}`, an emplace from two strings and a type derived from Error do not compile. There
  // is no empty Error either: `Error{}` and `Error()` do not compile, so no placeholder can stand
  // for a failure (`Result<T>(Error{})`), and a holder without a failure yet is an optional.
  Error(std::string c, std::string m, std::shared_ptr<const boost::json::object> p = nullptr)
      : Error(std::make_shared<const Payload>(Payload{std::move(c), std::move(m), std::move(p)})) {}
  explicit Error(std::shared_ptr<const Payload> payload) noexcept
      : payload_(std::move(payload)), code(payload_->code), message(payload_->message), params(payload_->params) {}
};

// Misuse fails loudly in debug builds: reading the value of a failed Result, the error of a good
// one, or either from a Result that was moved from asserts. A moved-from Result keeps its outcome,
// so a failure never reads as success after a move.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is ambiguous");

 public:
  using value_type = T;

  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>,
                                          int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT implicit
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}     // NOLINT implicit
  Result(const Result&) = default;
  Result(Result&& o) noexcept(std::is_nothrow_move_constructible_v<T>)
      : v_(std::move(o.v_)), moved_(o.moved_) {
    o.moved_ = true;
  }
  // A failure is never assigned over (its members are const): the outcome is made anew.
  Result& operator=(const Result& o) {
    if (this != &o) {
      replace(o.v_);
      moved_ = o.moved_;
    }
    return *this;
  }
  Result& operator=(Result&& o) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &o) {
      replace(std::move(o.v_));
      moved_ = o.moved_;
      o.moved_ = true;
    }
    return *this;
  }

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(checked_value()); }
  const T& value() const& { return std::get<0>(checked_value()); }
  T&& value() && { return std::get<0>(std::move(checked_value())); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(checked_error()); }
  Error&& error() && { return std::get<1>(std::move(checked_error())); }

 private:
  std::variant<T, Error>& checked_value() {
    assert(!moved_ && "value of a moved-from Result");
    assert(has_value() && "value of a failed Result");
    return v_;
  }
  const std::variant<T, Error>& checked_value() const {
    assert(!moved_ && "value of a moved-from Result");
    assert(has_value() && "value of a failed Result");
    return v_;
  }
  std::variant<T, Error>& checked_error() {
    assert(!moved_ && "error of a moved-from Result");
    assert(!has_value() && "error of a good Result");
    return v_;
  }
  const std::variant<T, Error>& checked_error() const {
    assert(!moved_ && "error of a moved-from Result");
    assert(!has_value() && "error of a good Result");
    return v_;
  }

  template <class V>
  void replace(V&& from) {
    if (from.index() == 0) {
      v_.template emplace<0>(std::get<0>(std::forward<V>(from)));
    } else {
      v_.template emplace<1>(std::get<1>(std::forward<V>(from)));
    }
  }

  std::variant<T, Error> v_;
  bool moved_ = false;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error error) : error_(std::make_unique<Error>(std::move(error))), failed_(true) {}  // NOLINT implicit
  Result(const Result& o) : error_(o.error_ ? std::make_unique<Error>(*o.error_) : nullptr), failed_(o.failed_) {}
  Result(Result&& o) noexcept : error_(std::move(o.error_)), failed_(o.failed_), moved_(o.moved_) {
    o.moved_ = true;
  }
  Result& operator=(const Result& o) {
    if (this != &o) {
      error_ = o.error_ ? std::make_unique<Error>(*o.error_) : nullptr;
      failed_ = o.failed_;
      moved_ = o.moved_;
    }
    return *this;
  }
  Result& operator=(Result&& o) noexcept {
    if (this != &o) {
      error_ = std::move(o.error_);
      failed_ = o.failed_;
      moved_ = o.moved_;
      o.moved_ = true;
    }
    return *this;
  }

  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return has_value(); }
  const Error& error() const& {
    check_error();
    return error_ ? *error_ : moved_error();
  }
  Error&& error() && {
    check_error();
    if (!error_) error_ = std::make_unique<Error>(moved_error());
    return std::move(*error_);
  }

 private:
  void check_error() const {
    assert(!moved_ && "error of a moved-from Result");
    assert(failed_ && "error of a good Result");
  }
  // What a release build reads from a failure whose error was moved away.
  static const Error& moved_error() {
    static const Error e = Error::coded("internal", "error already consumed");
    return e;
  }

  std::unique_ptr<Error> error_;
  bool failed_ = false;
  bool moved_ = false;
};

inline Result<void> ok() { return {}; }

}  // namespace kovra

// Propagates a failed Result out of the enclosing function.
#define KOVRA_CAT_INNER(a, b) a##b
#define KOVRA_CAT(a, b) KOVRA_CAT_INNER(a, b)
#define KOVRA_TRY_VOID(expr)                                   \
  do {                                                         \
    auto&& kovra_try_result_ = (expr);                         \
    if (!kovra_try_result_) return std::move(kovra_try_result_).error(); \
  } while (0)
#define KOVRA_TRY_IMPL(tmp, decl, expr)              \
  auto&& tmp = (expr);                               \
  if (!tmp) return std::move(tmp).error();           \
  decl = std::move(tmp).value()
#define KOVRA_TRY(decl, expr) KOVRA_TRY_IMPL(KOVRA_CAT(kovra_try_, __LINE__), decl, expr)

// The same for coroutines, which must leave with co_return.
#define KOVRA_CO_TRY_VOID(expr)                                                    \
  do {                                                                             \
    auto&& kovra_co_try_result_ = (expr);                                          \
    if (!kovra_co_try_result_) co_return std::move(kovra_co_try_result_).error(); \
  } while (0)
#define KOVRA_CO_TRY_IMPL(tmp, decl, expr)    \
  auto&& tmp = (expr);                        \
  if (!tmp) co_return std::move(tmp).error(); \
  decl = std::move(tmp).value()
#define KOVRA_CO_TRY(decl, expr) KOVRA_CO_TRY_IMPL(KOVRA_CAT(kovra_co_try_, __LINE__), decl, expr)
