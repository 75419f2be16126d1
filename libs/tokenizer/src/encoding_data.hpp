#pragma once
// What an encoding is made of, read from its compiled-in table.

#include <string_view>
#include <vector>

#include "kovra/tokenizer/encoding.hpp"
#include "kovra/tokenizer/pattern.hpp"
#include "kovra/tokenizer/rank_map.hpp"

namespace kovra::tokenizer {

struct Special {
  std::string_view text;
  Rank rank = 0;
};

struct Encoding::Data {
  Pattern pattern;
  RankMap ranks;
  std::vector<Special> specials;  // in the package's order, which breaks ties between them
};

// Reads a table in the layout tools/rank_tables.py writes; the views point into `table`.
Result<std::unique_ptr<const Encoding::Data>> read_table(std::string_view table);

}  // namespace kovra::tokenizer
