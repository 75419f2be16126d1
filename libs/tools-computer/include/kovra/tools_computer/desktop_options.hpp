#pragma once
// How the desktop driver names the options of a list or menu: the normal form in which an option
// the model wrote is compared with the names shown, the cutting of a nested path ("File > Save
// As…"), and the hint that tells the model which options it could have meant.

#include <string>
#include <string_view>
#include <vector>

namespace kovra::tools_computer::options {

// At most this many names are kept for the hint.
inline constexpr std::size_t kMaxSeen = 600;

// The comparison form: an ellipsis character as three full stops, runs of white space as one
// blank, no white space at the ends, full lower case.
std::string option_key(std::string_view name);

// The parts of a path separated by ">", trimmed, empty parts dropped, outermost first.
std::vector<std::string> option_path(std::string_view text);

// A sentence naming the options closest to the wanted key (those whose key contains it or is
// contained in it, at most 8), else the first 20 seen, with the count left out.
std::string options_hint(const std::vector<std::string>& seen, std::string_view wanted_key);

}  // namespace kovra::tools_computer::options
