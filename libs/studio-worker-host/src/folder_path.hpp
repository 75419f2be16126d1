#pragma once
// The check of a path a core gives relative to one of its folders. Only the text is looked at:
// links inside the folder are followed by the operations, and the sandbox bounds where they lead.

#include <string_view>

namespace kovra::studio_worker_host {

// True when every component of the Unix path `path` is an ordinary name: no root, no "..", no "."
// as the first component. Repeated slashes, a trailing slash and later "." components are fine; a
// name beginning with a dot is ordinary. The empty path (the folder itself) passes.
bool is_inside_path(std::string_view path);

}  // namespace kovra::studio_worker_host
