#pragma once
// Compiled `pattern` and `patternProperties` expressions, shared through a process-wide cache.

#include <memory>
#include <string_view>

#include "kovra/base/result.hpp"

struct pcre2_real_code_8;

namespace kovra::json_schema::detail {

// One compiled expression with ECMA-262 meaning; the search is unanchored, as without flags.
class Regex {
 public:
  static Result<Regex> compile(std::string_view pattern);
  bool search(std::string_view subject) const;

 private:
  std::shared_ptr<pcre2_real_code_8> code_;
};

}  // namespace kovra::json_schema::detail
