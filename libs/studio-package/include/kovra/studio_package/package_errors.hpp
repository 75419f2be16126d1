#pragma once
// How the package code words its failures. A refusal is one fixed sentence for the person; where
// a lower layer failed underneath it (the JSON reader, the ZIP reader, the file system), that
// layer's error rides along as the cause, and the full text reads "sentence: cause: ...".

#include <string>
#include <string_view>

#include "kovra/base/result.hpp"

namespace kovra::studio_package {

// The code of every refusal of this library; the sentence says which.
inline constexpr std::string_view kRefusedCode = "studio_package_refused";
// The code and whole message of a damaged installed package.
inline constexpr std::string_view kDamagedCode = "studio_package_damaged";

Error refused(std::string sentence);
// The sentence with the lower error as its cause.
Error refused(std::string sentence, const Error& cause);
Error damaged();
Error damaged(const Error& cause);
// Any Studio failure with a lower error riding along as its cause, the way the refusals carry
// theirs (the builder's failures use it too).
Error with_cause(Error::Code code, std::string message, const Error& cause);

// The outermost message followed by each cause, joined by ": ".
std::string error_text(const Error& error);
// The cause's full text, or "" when the error has none.
std::string cause_text(const Error& error);

}  // namespace kovra::studio_package
