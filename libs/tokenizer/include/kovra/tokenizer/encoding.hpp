#pragma once
// Byte-pair encodings of OpenAI's models (o200k_base, cl100k_base), with rank tables compiled in.
// Token counts equal those of the js-tiktoken package the tables come from: the same
// pre-tokenisation pattern (run on PCRE2 with JavaScript's white-space set), the same merge order,
// and special-token text always encoded as its special token.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kovra/tokenizer/rank_map.hpp"

namespace kovra::tokenizer {

class Encoding {
 public:
  struct Data;
  Encoding(std::string_view name, std::unique_ptr<const Data> data);
  ~Encoding();
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  std::string_view name() const { return name_; }
  // Number of tokens of the text. Never fails: bytes that are not valid UTF-8 are merged as bytes.
  std::uint64_t count(std::string_view text) const;
  std::vector<Rank> encode(std::string_view text) const;

 private:
  std::string_view name_;
  std::unique_ptr<const Data> data_;
};

// The encoding of that name, built from its compiled-in table on first use and kept for the
// process; null for a name without a table. Safe from any thread; an encoding is only ever read.
const Encoding* encoding(std::string_view name);

}  // namespace kovra::tokenizer
