#pragma once
// The statements of one SQL text, compiled one at a time, each only once the caller is done with
// the one before (as sqlite3_exec runs them, so that what a statement changes is seen by the next
// one's compile). SQLite is handed the rest of the text with its terminator: given a length that
// leaves the terminator out, it copies the whole rest before it compiles one statement, and a walk
// over a long text of many statements would cost the square of its length.

#include <cstddef>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

struct sqlite3;

namespace kovra::sqlite {

class StatementWalk {
 public:
  // `text` is read in place and must outlive the walk.
  StatementWalk(sqlite3* db, const std::string& text) noexcept : db_(db), text_(text) {}

  // The next statement compiled, passing over stretches that hold none (white space, comments, a
  // lone ";"); an empty Statement at the end of the text. A text SQLite cannot compile is its
  // failure, and the walk stays where it was.
  Result<Statement> next();

  // The next stretch of the text compiled, up to and with the end of one statement: an empty
  // Statement when it holds none. Past the end of the text, an empty Statement too.
  Result<Statement> next_stretch();

  bool at_end() const noexcept { return at_ >= text_.size(); }

  // The text not yet read.
  std::string_view rest() const noexcept { return std::string_view(text_).substr(at_); }

 private:
  sqlite3* db_;
  const std::string& text_;
  std::size_t at_ = 0;
};

}  // namespace kovra::sqlite
