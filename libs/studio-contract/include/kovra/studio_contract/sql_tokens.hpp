#pragma once
// SQL text split into tokens exactly where SQLite's own tokenizer (3.40) splits it, so a rule about
// a Studio's SQL reads what SQLite will read: a parameter is one token up to the end of its
// "(...)" suffix, whatever quotes it holds; `x'..'` is a blob; a comment runs to its end or to the
// end of the text; and a quote opens a string or a quoted name only where SQLite's tokenizer
// would see one.

#include <string>
#include <string_view>

namespace kovra::studio_contract {

struct SqlToken {
  enum class Kind {
    space,        // white space or a comment
    name,         // a bare name or keyword: letters, digits, "_", "$", bytes of multi-byte characters
    quoted_name,  // "x", `x` or [x]
    string,       // 'x'
    blob,         // x'00ff'
    number,
    parameter,    // ?, ?NNN, :aaa, @aaa, $aaa, #aaa, with "::" segments and a "(...)" suffix
    punctuation,  // an operator or a bracket, one to three bytes
    illegal,      // what SQLite refuses as an unrecognized token (an unterminated quote among them)
  };
  Kind kind;
  std::string_view text;  // the token's bytes as written
};

// Reads a text token by token. SQLite stops reading at a NUL byte, and so does this reader.
class SqlTokens {
 public:
  explicit SqlTokens(std::string_view sql) : sql_(sql) {}

  // The next token; false at the end of the text or at a NUL byte.
  bool next(SqlToken& token);

  // The next token that is not white space or a comment.
  bool next_significant(SqlToken& token);

 private:
  std::string_view sql_;
  std::size_t at_ = 0;
};

// A quoted name's or a string's content: the quotes taken off and a doubled quote read as one
// ([x] has no escape). Any other token's text as it is.
std::string unquoted(const SqlToken& token);

}  // namespace kovra::studio_contract
