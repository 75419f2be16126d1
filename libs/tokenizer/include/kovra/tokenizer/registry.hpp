#pragma once
// Which encoding a model name uses: the model names js-tiktoken lists for o200k_base and
// cl100k_base, matched exactly. Models of other encodings, and unknown names, have none.

#include <optional>
#include <string_view>

#include "kovra/tokenizer/encoding.hpp"

namespace kovra::tokenizer {

std::optional<std::string_view> encoding_name_for_model(std::string_view model);
const Encoding* encoding_for_model(std::string_view model);

}  // namespace kovra::tokenizer
