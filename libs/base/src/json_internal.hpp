#pragma once
// Pieces shared by the reader handlers and the writers of the JSON layer.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/basic_parser.hpp>

#include "kovra/base/json.hpp"

namespace kovra::json::detail {

boost::json::parse_options reader_options();

// Re-reads a number's text as a correctly rounded double (Boost 1.81's own conversion may be off by
// one unit in the last place). Returns false when the magnitude overflows a double.
bool read_double(std::string_view text, double& out);

// "<what> at line L column C" for a failure at byte `offset` of `text`.
std::string at_position(std::string_view what, std::string_view text, std::size_t offset);

// Drives a basic_parser over the whole text, refusing anything but white space after the value.
template <class Parser>
Result<void> run_parser(Parser& parser, std::string_view text) {
  boost::system::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return json_error(at_position(ec.message(), text, used));
  for (std::size_t i = used; i < text.size(); ++i) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return json_error(at_position("trailing characters", text, i));
  }
  return ok();
}

}  // namespace kovra::json::detail
