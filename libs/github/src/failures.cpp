// The one failure of an exchange without an answer.

#include "kovra/github/failures.hpp"

namespace kovra::github {

Error unreachable(const Error& /*transport*/) { return unreachable(); }

Error unreachable() { return Error::coded(kUnreachable); }

}  // namespace kovra::github
