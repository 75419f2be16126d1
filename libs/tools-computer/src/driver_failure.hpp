#pragma once
// The error of a desktop driver step that did not succeed: its kind (failed, uncertain, refused as
// unsupported, the session lost) and the reason the model reads.

#include <string>

#include "kovra/base/result.hpp"
#include "kovra/tools_common/surface_driver.hpp"

namespace kovra::tools_computer {

inline Error failure(tools_common::surface::DriverErrorKind kind, std::string reason) {
  return tools_common::surface::DriverError{kind, std::move(reason)}.error();
}

}  // namespace kovra::tools_computer
