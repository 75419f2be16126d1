#pragma once
// The sentences the person reads for a skill package that cannot be used.

#include <string>
#include <string_view>

namespace kovra::runtime::studios {

// The sentence for a package failure's text: a fixed sentence for the package rule codes,
// "không hợp lệ (<text>)." for anything else.
std::string package_error_sentence(std::string_view text);

}  // namespace kovra::runtime::studios
